#pragma once
// The tray icon and its menu, the main window's close handling and the second launch.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/builder.hpp"
#include "desktop/command.hpp"
#include "desktop/single_instance.hpp"

namespace qb::app {

struct TrayLabels {
  std::string show, stop_daemon, quit, force_quit;
};

TrayLabels default_tray_labels();
// Reads {show, stopDaemon, quit, forceQuit} or an array of exactly four strings.
// duplicate names a key the page's object repeated, if any.
std::expected<TrayLabels, std::string> parse_tray_labels(const Json& value,
                                                         const std::string& duplicate = {});

}  // namespace qb::app

namespace qb::desktop {
// The reader behind arg<app::TrayLabels>: parse_tray_labels' texts, a repeated field of the
// call refused as "duplicate field `name`".
template <>
std::expected<app::TrayLabels, std::string> Args::get<app::TrayLabels>(std::string_view key) const;
}  // namespace qb::desktop

namespace qb::app {

std::vector<desktop::MenuItem> build_tray_menu(const TrayLabels& labels, bool has_client);

// What the tray's menu items do besides "show"; each runs on its own thread. A managed
// state, registered with the engine state it works on.
struct TrayActions {
  std::function<void(const desktop::AppHandle&)> stop_daemon, quit, force_quit;
  // Quit when the session ends (a signal, named for the log): no refusal, always exits.
  std::function<void(const desktop::AppHandle&, std::string_view)> session_quit;
  bool has_client = true;
};
// The app's actions; none (and a client assumed) when it manages none.
const TrayActions& tray_actions(const desktop::AppHandle& app);

void on_window_event(desktop::WindowPort& window, desktop::WindowEvent event);
void on_tray_menu_event(const desktop::AppHandle& app, const std::string& id);
// Icon clicks: a left-button release shows the window; nothing else does anything.
enum class TrayClick { LeftUp, Other };
void on_tray_icon_event(const desktop::AppHandle& app, TrayClick click);
void on_second_instance(const desktop::AppHandle& app, const desktop::Forwarded& what);

// The body of set_tray_labels (main thread).
std::expected<Json, std::string> set_tray_labels_body(const desktop::AppHandle& app,
                                                      const TrayLabels& labels);

}  // namespace qb::app
