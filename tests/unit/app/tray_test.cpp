/*
 * Tests the tray and main-window functions against recording ports in place of a real desktop. A
 * test gives a FakeHost the address of its RecordingWindow or RecordingTray, makes an app handle
 * from that host, calls the function and then reads what the port or the host has recorded. The
 * ports are local objects beside the host and have to stay alive while the handle is used. The
 * label parser and the menu builder need no host and are called directly.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/window.hpp"
#include "desktop/testing.hpp"

namespace qb::app {
namespace {

// Logs operations by name in call order. label() and is_maximized() leave no entry, so calls holds
// nothing but requests to change the window.
struct RecordingWindow : desktop::WindowPort {
  std::vector<std::string> calls;
  bool fail_first = false;
  desktop::Status op(const char* name) {
    calls.push_back(name);
    // The name is logged before this check, so the refused call is the one that brings the size to
    // 1. Clearing calls therefore arms the refusal again while fail_first is set.
    if (fail_first && calls.size() == 1) return std::unexpected("refused");
    return {};
  }
  std::string label() const override { return "main"; }
  desktop::Status show() override { return op("show"); }
  desktop::Status hide() override { return op("hide"); }
  desktop::Status unminimize() override { return op("unminimize"); }
  desktop::Status set_focus() override { return op("focus"); }
  desktop::Status minimize() override { return op("minimize"); }
  desktop::Status toggle_maximize() override { return op("toggle_maximize"); }
  bool is_maximized() const override { return false; }
  desktop::Status start_dragging() override { return op("start_dragging"); }
  desktop::Status request_close() override { return op("close"); }
  desktop::Status set_zoom(double) override { return op("zoom"); }
};

struct RecordingTray : desktop::TrayPort {
  std::vector<desktop::MenuItem> menu;
  bool fail = false;
  std::string id() const override { return "main"; }
  desktop::Status set_menu(const std::vector<desktop::MenuItem>& items) override {
    // Returns before the assignment, so menu still holds the last accepted items after a refusal.
    if (fail) return std::unexpected("menu refused");
    menu = items;
    return {};
  }
};

TEST(TrayLabels, ParseTable) {
  // duplicate goes to the parser beside the document: the row for quit has no repeated key in its
  // JSON and gets its error from this argument alone. An object may carry unknown keys, while an
  // array is read by position and needs its four elements.
  struct Case {
    const char* json;
    const char* duplicate;
    const char* error;
  } cases[] = {
      {R"({"show":"S","stopDaemon":"D","quit":"Q","forceQuit":"F","extra":1})", "", nullptr},
      {R"(["S","D","Q","F"])", "", nullptr},
      {R"(["S","D","Q"])", "", "invalid length 3, expected struct TrayLabels with 4 elements"},
      {R"(5)", "", "invalid type: integer `5`, expected struct TrayLabels"},
      {R"("text")", "", "invalid type: string \"text\", expected struct TrayLabels"},
      {R"({"show":"S","stopDaemon":"D","quit":"Q"})", "", "missing field `forceQuit`"},
      {R"({"show":"S","stopDaemon":"D","quit":"Q","forceQuit":"F"})", "quit",
       "duplicate field `quit`"},
      {R"({"show":1,"stopDaemon":"D","quit":"Q","forceQuit":"F"})", "",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // The dereference needs text that is valid JSON in each row; the errors tested here come from
    // the shape of the value, not from its syntax.
    auto r = parse_tray_labels(*parse_ordered_json_strict(c.json), c.duplicate);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->show, "S");
      EXPECT_EQ(r->force_quit, "F");
    }
  }
}

TEST(TrayMenu, ItemsInOrderWithAndWithoutAClient) {
  auto full = build_tray_menu(default_tray_labels(), true);
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0].id, "show");
  EXPECT_EQ(full[0].text, "Show Quillberg");
  EXPECT_EQ(full[1].id, "stop_daemon");
  EXPECT_EQ(full[1].text, "Stop daemon & engine");
  EXPECT_EQ(full[2].id, "quit");
  EXPECT_EQ(full[3].id, "force_quit");
  EXPECT_EQ(full[3].text, "Force quit");
  // Without a client the stop_daemon item drops out and the later ones move up, so quit goes from
  // index 2 to index 1.
  auto no_client = build_tray_menu(default_tray_labels(), false);
  ASSERT_EQ(no_client.size(), 3u);
  EXPECT_EQ(no_client[1].id, "quit");
}

TEST(TrayMenu, NewLabelsKeepIdsAndAFailureKeepsTheOldMenu) {
  desktop::FakeHost host;
  RecordingTray tray;
  host.main_tray = &tray;
  auto app = desktop::make_test_app(host);
  // The labels come in the order show, stop, quit, force quit. The ids must not follow the
  // language, because on_tray_menu_event() is called with an id such as "show" and not with the
  // text.
  ASSERT_TRUE(set_tray_labels_body(app, {"显示", "停止", "退出", "强制退出"}));
  ASSERT_EQ(tray.menu.size(), 4u);
  EXPECT_EQ(tray.menu[0].id, "show");
  EXPECT_EQ(tray.menu[0].text, "显示");
  EXPECT_EQ(tray.menu[3].id, "force_quit");
  tray.fail = true;
  auto r = set_tray_labels_body(app, default_tray_labels());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu refused");
  EXPECT_EQ(tray.menu[0].text, "显示");
}

TEST(MainWindow, CloseHidesAndShowRunsEveryStepInOrder) {
  desktop::FakeHost host;
  RecordingWindow win;
  host.main_window = &win;
  auto app = desktop::make_test_app(host);
  on_window_event(win, desktop::WindowEvent::CloseRequested);
  EXPECT_EQ(win.calls, (std::vector<std::string>{"hide"}));
  on_window_event(win, desktop::WindowEvent::Resized);
  EXPECT_EQ(win.calls.size(), 1u);

  win.calls.clear();
  // The refusal hits unminimize, the first step; show and focus must still follow, so an error in
  // one step does not end the sequence.
  win.fail_first = true;
  show_main_window(app);
  EXPECT_EQ(win.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

  win.calls.clear();
  on_second_instance(app, {{"--x"}, "/"});
  on_tray_menu_event(app, "show");
  on_tray_icon_event(app, TrayClick::LeftUp);
  on_tray_icon_event(app, TrayClick::Other);
  // The second instance, the menu item and the left click each show the window in three calls,
  // which makes nine; the other click adds none. fail_first is still set, so the first unminimize
  // is refused here too.
  EXPECT_EQ(win.calls.size(), 9u);
}

TEST(MainWindow, ShowWithoutAWindowDoesNothing) {
  desktop::FakeHost host;
  auto app = desktop::make_test_app(host);
  show_main_window(app);  // must not crash
}

TEST(AccountingReceipt, ElevenKeysInOrderOrNothing) {
  desktop::FakeHost host;
  auto app = desktop::make_test_app(host);
  emit_accounting_receipt(app, std::nullopt);
  EXPECT_TRUE(host.events().empty());
  // One key is enough for an event. The others are filled in, the three flags with false and the
  // rest with null, and the key order is fixed.
  emit_accounting_receipt(app, Json{{"receiptId", "r1"}});
  auto ev = host.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "accounting-receipt");
  EXPECT_EQ(dump_json(ev[0].second),
            R"({"receiptId":"r1","createdAt":null,"instanceId":null,"modelId":null,)"
            R"("promptTokensTotal":null,"completionTokensTotal":null,"uptimeS":null,)"
            R"("drainComplete":false,"degraded":false,"bestEffort":false,"reason":null})");
}

TEST(TrayActions, ChoicesRunTheirActionOnAThreadOfTheirOwn) {
  desktop::FakeHost host;
  auto app = desktop::make_test_app(host);
  // Carries the action's thread id to the test. A promise takes one value, so an action run twice
  // would throw at set_value().
  std::promise<std::thread::id> ran;
  auto a = std::make_shared<TrayActions>();
  a->quit = [&](const desktop::AppHandle&) { ran.set_value(std::this_thread::get_id()); };
  // The handler finds the actions through the app's states, so they are registered before the menu
  // event is sent.
  app.core()->states.manage(a);
  on_tray_menu_event(app, "quit");
  auto f = ran.get_future();
  // Without this limit, get() would block for good if the action never ran.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  on_tray_menu_event(app, "unknown");  // ignored
}

}  // namespace
}  // namespace qb::app
