/*
 * Shows an icon with a menu in the system tray. make_tray() saves the icon as a PNG in the private
 * runtime directory, since the indicator takes a path and not pixels, then creates the indicator
 * and has set_menu() build the menu. Activating an item reports its id through the callback given
 * at creation.
 */
#include "desktop/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <vector>

#include "desktop/gtk/signal.hpp"
#include "desktop/single_instance.hpp"

namespace qb::desktop::gtk {
namespace {

// The menu handlers capture this, so the object must stay at one address. signals_ disconnects
// them when it is destroyed.
class AppIndicatorTray : public TrayPort {
 public:
  AppIndicatorTray(std::string id, AppIndicator* ind, std::function<void(const std::string&)> cb)
      : id_(std::move(id)), ind_(ind), on_menu_(std::move(cb)) {}
  std::string id() const override { return id_; }
  // Builds a whole new menu on each call. Every handler holds its own copy of the item's id, so
  // items need not outlive the call.
  Status set_menu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    std::vector<SignalConnection> signals;
    for (const auto& it : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      signals.push_back(
          Signal<void(GtkMenuItem*)>::connect(mi, "activate", [this, id = it.id](GtkMenuItem*) {
            if (on_menu_) on_menu_(id);
          }));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      if (!first) first = mi;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind_, GTK_MENU(menu));
    // No click event on this protocol: a middle click shows the window instead.
    if (first) app_indicator_set_secondary_activate_target(ind_, first);
    // The old menu's items go with their menu; their connections with them.
    signals_ = std::move(signals);
    return {};
  }

 private:
  std::string id_;
  AppIndicator* ind_;
  std::function<void(const std::string&)> on_menu_;
  std::vector<SignalConnection> signals_;
};

}  // namespace

std::expected<std::unique_ptr<TrayPort>, std::string> make_tray(const AppContext& ctx,
                                                                TrayDef def) {
  const auto& icon = ctx.default_icon;
  std::string icon_path;
  if (icon) {
    if (auto dir = private_runtime_dir(ctx.program_name)) {
      icon_path = (*dir / ("icon-" + def.id + ".png")).string();
      // The pixbuf borrows the pixels, so the icon must live until the save is done. Rows are
      // packed RGBA, four bytes a pixel: a 32 pixel wide icon has 128 bytes a row.
      GdkPixbuf* pb =
          gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                   icon->height, icon->width * 4, nullptr, nullptr);
      GError* err = nullptr;
      if (!gdk_pixbuf_save(pb, icon_path.c_str(), "png", &err, nullptr)) {
        icon_path.clear();  // an icon without an image
        g_clear_error(&err);
      }
      g_object_unref(pb);
    }
  }
  AppIndicator* ind =
      app_indicator_new((ctx.program_name + "-" + def.id).c_str(), icon_path.c_str(),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) return std::unexpected("failed to create the tray icon");
  app_indicator_set_title(ind, def.tooltip.c_str());
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::make_unique<AppIndicatorTray>(def.id, ind, def.on_menu);
  auto s = tray->set_menu(def.menu);
  if (!s) return std::unexpected(s.error());
  return tray;
}

}  // namespace qb::desktop::gtk
