/*
 * Turns tray clicks, menu choices, close requests and second launches into actions on the
 * application. The menu is built from four labels and a client flag, and its item ids are the
 * strings on_tray_menu_event compares against. "show" goes straight to show_main_window; the other
 * ids pick a function from the managed TrayActions, which runs on a thread of its own. Labels sent
 * with a command are parsed strictly, then a fresh menu built from them replaces the one on the
 * existing icon.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/command.hpp"
#include "app/window.hpp"

namespace qb::app {

TrayLabels default_tray_labels() {
  return {"Show Quillberg", "Stop daemon & engine", "Quit", "Force quit"};
}

std::expected<TrayLabels, std::string> parse_tray_labels(const Json& value,
                                                         const std::string& duplicate) {
  // The order is shared: index i ties a key, or an array element, to out[i] and so to the members
  // of TrayLabels in their declared order.
  static constexpr const char* kFields[] = {"show", "stopDaemon", "quit", "forceQuit"};
  std::string out[4];
  if (value.is_array()) {
    if (value.size() != 4) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct TrayLabels with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", unexpected_text(value[i])));
      }
      out[i] = value[i].get<std::string>();
    }
  } else if (value.is_object()) {
    // Checked before the fields are read, so an object that repeats "quit" and lacks "show"
    // reports the duplicate. Only these four names matter; other keys, repeated or not, are
    // ignored.
    for (const char* f : kFields) {
      if (duplicate == f) return std::unexpected(fmt::format("duplicate field `{}`", f));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      if (!it->is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", unexpected_text(*it)));
      }
      out[i] = it->get<std::string>();
    }
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct TrayLabels", unexpected_text(value)));
  }
  return TrayLabels{out[0], out[1], out[2], out[3]};
}

}  // namespace qb::app

template <>
std::expected<qb::app::TrayLabels, std::string> qb::desktop::Args::get<qb::app::TrayLabels>(
    std::string_view key) const {
  auto raw = lookup(key, true);
  if (!raw) return std::unexpected(raw.error());
  auto labels = app::parse_tray_labels(**raw, duplicate_key());
  if (!labels) return std::unexpected(invalid(key, labels.error()));
  return labels;
}

namespace qb::app {

std::vector<desktop::MenuItem> build_tray_menu(const TrayLabels& labels, bool has_client) {
  std::vector<desktop::MenuItem> items;
  items.push_back({"show", labels.show, true});
  // Left out rather than disabled when there is no client.
  if (has_client) items.push_back({"stop_daemon", labels.stop_daemon, true});
  items.push_back({"quit", labels.quit, true});
  items.push_back({"force_quit", labels.force_quit, true});
  return items;
}

const TrayActions& tray_actions(const desktop::AppHandle& app) {
  // Static, so the returned reference stays valid when nothing is managed. Its functions are
  // empty, which callers must test before calling.
  static const TrayActions none;
  auto* a = app.try_state<TrayActions>();
  return a ? *a : none;
}

void on_window_event(desktop::WindowPort& window, desktop::WindowEvent event) {
  if (event != desktop::WindowEvent::CloseRequested) return;
  (void)window.hide();  // the face cancels the close itself
}

void on_tray_menu_event(const desktop::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
    return;
  }
  const TrayActions& a = tray_actions(app);
  // Stays empty for an unknown id or an action that was not set, and the click is then dropped.
  std::function<void(const desktop::AppHandle&)> body;
  if (id == "stop_daemon") body = a.stop_daemon;
  if (id == "quit") body = a.quit;
  if (id == "force_quit") body = a.force_quit;
  if (!body) return;
  try {
    // Detached on purpose: a tray action may sit in a long daemon request, and quitting
    // ends the process with _exit underneath it.
    std::thread([body, app] { body(app); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void on_tray_icon_event(const desktop::AppHandle& app, TrayClick click) {
  if (click == TrayClick::LeftUp) show_main_window(app);
}

void on_second_instance(const desktop::AppHandle& app, const desktop::Forwarded&) {
  show_main_window(app);
}

std::expected<Json, std::string> set_tray_labels_body(const desktop::AppHandle& app,
                                                      const TrayLabels& labels) {
  desktop::TrayPort* tray = app.tray_by_id("main");
  if (!tray) return std::unexpected("tray icon not found");
  // Labels cannot bring the stop item back: whether it appears is read from the managed actions.
  auto set = tray->set_menu(build_tray_menu(labels, tray_actions(app).has_client));
  if (!set) return std::unexpected(set.error());
  return Json(nullptr);
}

}  // namespace qb::app
