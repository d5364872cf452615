#include "desktop/gtk/gtk_face.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "desktop/bridge_shim.hpp"
#include "desktop/endpoint.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance_plugin.hpp"
#include "platform/env.hpp"

namespace qb::desktop {
namespace {

// A lambda converted to a plain function pointer, as GLib signals want it.
template <class F>
GCallback as_cb(F* f) {
  return reinterpret_cast<GCallback>(f);
}

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  if (auto v = platform::env_get(var); v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = platform::env_get("HOME").value_or("/");
  return std::filesystem::path(home) / fallback;
}

gboolean run_fn(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer p) {
  delete static_cast<std::function<void()>*>(p);
}

class GtkFace;

class GtkWindowPort : public WindowPort {
 public:
  GtkWindowPort(GtkFace& face, GtkWindow* win, WebKitWebView* view)
      : face_(face), win_(win), view_(view) {}
  std::string label() const override { return "main"; }
  Status show() override {
    gtk_widget_show(GTK_WIDGET(win_));
    return {};
  }
  Status hide() override {
    gtk_widget_hide(GTK_WIDGET(win_));
    return {};
  }
  Status unminimize() override {
    gtk_window_deiconify(win_);
    return {};
  }
  Status set_focus() override {
    gtk_window_present_with_time(win_, GDK_CURRENT_TIME);
    return {};
  }
  Status minimize() override {
    gtk_window_iconify(win_);
    return {};
  }
  Status toggle_maximize() override {
    if (gtk_window_is_maximized(win_))
      gtk_window_unmaximize(win_);
    else
      gtk_window_maximize(win_);
    return {};
  }
  bool is_maximized() const override { return gtk_window_is_maximized(win_); }
  Status start_dragging() override;
  Status request_close() override {
    gtk_window_close(win_);  // goes through delete-event, so the hook decides
    return {};
  }
  Status set_zoom(double factor) override {
    if (!(factor > 0)) return std::unexpected("invalid zoom factor");
    webkit_web_view_set_zoom_level(view_, factor);
    return {};
  }

  GtkFace& face_;
  GtkWindow* win_;
  WebKitWebView* view_;
  // The last button press on the view, for move-drags started by the page.
  int press_button = 1, press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

class AppIndicatorTray : public TrayPort {
 public:
  AppIndicatorTray(std::string id, AppIndicator* ind, std::function<void(const std::string&)> cb)
      : id_(std::move(id)), ind_(ind), on_menu_(std::move(cb)) {}
  std::string id() const override { return id_; }
  Status set_menu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& it : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      g_object_set_data_full(G_OBJECT(mi), "qb-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(mi, "activate", as_cb(+[](GtkMenuItem* self, gpointer p) {
                         auto* tray = static_cast<AppIndicatorTray*>(p);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(self), "qb-id"));
                         if (id && tray->on_menu_) tray->on_menu_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      if (!first) first = mi;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind_, GTK_MENU(menu));
    // No click event on this protocol: a middle click shows the window instead.
    if (first) app_indicator_set_secondary_activate_target(ind_, first);
    items_ = items;
    return {};
  }
  const std::vector<MenuItem>& items() const { return items_; }

 private:
  std::string id_;
  AppIndicator* ind_;
  std::function<void(const std::string&)> on_menu_;
  std::vector<MenuItem> items_;
};

class GtkFace : public Face, public Host {
 public:
  GtkFace(int argc, char** argv) : argc_(argc), argv_(argv) {
    char buf[PATH_MAX];
    exe_ = ::realpath("/proc/self/exe", buf) ? buf : "/proc/self/exe";
    for (int i = 0; i < argc; ++i) saved_argv_.emplace_back(argv[i]);
  }

  std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)> on_second) override {
    return desktop::single_instance_plugin("dev.quillberg.desktop", std::move(on_second));
  }
  std::unique_ptr<Plugin> dialog_plugin() override;

  int run(AppSpec spec) override;

  // Host
  void post_main(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_fn, new std::function<void()>(std::move(fn)), free_fn);
  }
  void deliver_event(std::string_view name, const Json& payload) override {
    if (endpoint_) endpoint_->event(name, payload);
  }
  WindowPort* window(std::string_view label) override {
    return label == "main" && window_ ? window_.get() : nullptr;
  }
  TrayPort* tray(std::string_view id) override {
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }
  std::expected<TrayPort*, std::string> create_tray(TrayDef def) override;
  void exit(int code) override {
    auto finish = [this, code] {
      cleanup_plugins(spec_);
      std::fflush(nullptr);
      // Other threads may sit in long requests: end without running static destructors.
      ::_exit(code);
    };
    if (g_main_context_is_owner(g_main_context_default()))
      finish();
    else
      post_main(finish);
  }
  [[noreturn]] void restart() override {
    cleanup_plugins(spec_);
    std::fflush(nullptr);
    std::vector<char*> args;
    for (auto& a : saved_argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(exe_.c_str(), args.data());
    ::_exit(1);
  }

  GtkWindow* gtk_window() const { return window_ ? window_->win_ : nullptr; }
  AppSpec& spec() { return spec_; }

 private:
  void create_window(const WindowDef& def);
  void on_message(const std::string& text);
  void flush();
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer self);

  int argc_;
  char** argv_;
  std::filesystem::path exe_;
  std::vector<std::string> saved_argv_;
  AppSpec spec_;
  std::optional<BridgeEndpoint> endpoint_;
  std::unique_ptr<GtkWindowPort> window_;
  std::map<std::string, std::unique_ptr<AppIndicatorTray>> trays_;
  int last_w_ = 0, last_h_ = 0;
};

Status GtkWindowPort::start_dragging() {
  gtk_window_begin_move_drag(win_, press_button, press_x, press_y, press_time);
  return {};
}

int GtkFace::run(AppSpec spec) {
  spec_ = std::move(spec);
  auto key = random_hex(16);
  if (!key) fatal("error while running application: " + key.error());
  endpoint_.emplace(spec_, std::move(*key), [this] { post_main([this] { flush(); }); });
  spec_.core->host = this;
  spec_.core->resource_dir = exe_.parent_path();
  AppHandle app = spec_.handle();

  // Plug-ins start first: a second launch ends here, before any display is needed.
  for (auto& p : spec_.plugins) {
    auto s = p->init(app);
    if (!s) fatal("error while running application: " + s.error());
  }

  g_set_prgname("quillberg-desktop");
  if (!gtk_init_check(&argc_, &argv_))
    fatal("error while running application: cannot open display");
  g_set_application_name(spec_.core->context.product_name.c_str());

  const WindowDef* main_def = nullptr;
  for (const auto& w : spec_.core->context.windows) {
    if (w.label == "main") main_def = &w;
  }
  if (!main_def) fatal("error while running application: no window \"main\" in the context");
  create_window(*main_def);

  if (spec_.setup) {
    auto s = spec_.setup(app);
    if (!s) fatal("Failed to setup app: " + s.error());
  }
  gtk_main();
  return 0;
}

void GtkFace::create_window(const WindowDef& def) {
  const AppContext& ctx = spec_.core->context;
  const auto data = xdg_dir("XDG_DATA_HOME", ".local/share") / "quillberg-desktop" / "webview";
  const auto cache = xdg_dir("XDG_CACHE_HOME", ".cache") / "quillberg-desktop" / "webview";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(dm);
  webkit_web_context_register_uri_scheme(wctx, ctx.scheme.c_str(), &GtkFace::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, ctx.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, ctx.scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& src) {
    WebKitUserScript* s =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  add_script(bridge_shim_script(endpoint_->key()));
  for (auto& p : spec_.plugins) {
    for (const auto& s : p->init_scripts()) add_script(s);
  }
  g_signal_connect(ucm, "script-message-received::qb",
                   as_cb(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                     JSCValue* v = webkit_javascript_result_get_js_value(r);
                     if (!jsc_value_is_string(v)) return;
                     char* s = jsc_value_to_string(v);
                     std::string text = s ? s : "";
                     g_free(s);
                     static_cast<GtkFace*>(p)->on_message(text);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(ucm, "qb");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                            "user-content-manager", ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings,
                                              platform::env_get("QB_DEVTOOLS").value_or("") == "1");
  if (platform::env_get("QB_SOFTWARE_RENDERING").value_or("") == "1") {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkFace::on_decide_policy), this);
  g_signal_connect(view, "create",
                   as_cb(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // the page never opens windows of its own
                   }),
                   nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), def.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), def.width, def.height);
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), def.resizable);
  if (!def.decorations) {
    // An empty title bar keeps the client-side frame: shadow and resize edges stay.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qb-empty");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        ".titlebar.qb-empty { min-height: 0; padding: 0; margin: 0; border: none; "
        "background: none; box-shadow: none; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_titlebar(GTK_WINDOW(win), bar);
  }
  if (const auto& icon = ctx.default_icon) {
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                 icon->height, icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  window_ = std::make_unique<GtkWindowPort>(*this, GTK_WINDOW(win), view);

  g_signal_connect(win, "delete-event", as_cb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkFace*>(p);
                     if (self->spec_.window_event) {
                       self->spec_.window_event(*self->window_, WindowEvent::CloseRequested);
                     }
                     return TRUE;  // never destroyed: closing only hides
                   }),
                   this);
  g_signal_connect(win, "configure-event",
                   as_cb(+[](GtkWidget* w, GdkEventConfigure*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkFace*>(p);
                     int width = 0, height = 0;
                     gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                     if (width != self->last_w_ || height != self->last_h_) {
                       self->last_w_ = width;
                       self->last_h_ = height;
                       Json size = {{"width", width}, {"height", height}};
                       self->deliver_event("qb://window-resized", size);
                       if (self->spec_.window_event) {
                         self->spec_.window_event(*self->window_, WindowEvent::Resized);
                       }
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "button-press-event",
                   as_cb(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* port = static_cast<GtkWindowPort*>(p);
                     port->press_button = static_cast<int>(e->button);
                     port->press_x = static_cast<int>(e->x_root);
                     port->press_y = static_cast<int>(e->y_root);
                     port->press_time = e->time;
                     return FALSE;
                   }),
                   window_.get());

  // Files dropped on the window reach the page as paths, never as a navigation.
  static GtkTargetEntry uri_target = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(GTK_WIDGET(view), GTK_DEST_DEFAULT_ALL, &uri_target, 1, GDK_ACTION_COPY);
  g_signal_connect(
      view, "drag-motion",
      as_cb(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint t, gpointer p) -> gboolean {
        auto* self = static_cast<GtkFace*>(p);
        bool first = !g_object_get_data(G_OBJECT(w), "qb-dragging");
        g_object_set_data(G_OBJECT(w), "qb-dragging", GINT_TO_POINTER(1));
        Json ev = {{"paths", Json::array()}, {"position", {{"x", x}, {"y", y}}}};
        self->deliver_event(first ? "qb://drag-enter" : "qb://drag-over", ev);
        gdk_drag_status(dc, GDK_ACTION_COPY, t);
        g_signal_stop_emission_by_name(w, "drag-motion");
        return TRUE;
      }),
      this);
  g_signal_connect(view, "drag-leave", as_cb(+[](GtkWidget* w, GdkDragContext*, guint, gpointer p) {
                     g_object_set_data(G_OBJECT(w), "qb-dragging", nullptr);
                     static_cast<GtkFace*>(p)->deliver_event("qb://drag-leave", Json::object());
                     g_signal_stop_emission_by_name(w, "drag-leave");
                   }),
                   this);
  g_signal_connect(
      view, "drag-drop",
      as_cb(+[](GtkWidget* w, GdkDragContext* dc, gint, gint, guint t, gpointer) -> gboolean {
        gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), t);
        g_signal_stop_emission_by_name(w, "drag-drop");
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view, "drag-data-received",
                   as_cb(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y,
                             GtkSelectionData* data, guint, guint t, gpointer p) {
                     auto* self = static_cast<GtkFace*>(p);
                     g_object_set_data(G_OBJECT(w), "qb-dragging", nullptr);
                     Json paths = Json::array();
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u) {
                         if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.push_back(f);
                           g_free(f);
                         }
                       }
                       g_strfreev(uris);
                     }
                     Json ev = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
                     self->deliver_event("qb://drag-drop", ev);
                     gtk_drag_finish(dc, TRUE, FALSE, t);
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                   }),
                   this);

  const std::string url = ctx.origin() + "/" + def.url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(win);
  if (def.focus) gtk_window_present(GTK_WINDOW(win));
}

void GtkFace::on_scheme(WebKitURISchemeRequest* req, gpointer p) {
  auto* self = static_cast<GtkFace*>(p);
  AssetResponse a = serve_asset(self->spec_.core->context, webkit_uri_scheme_request_get_path(req));
  GInputStream* stream;
  gint64 len = 0;
  if (a.body) {
    auto* keep = new std::shared_ptr<const std::string>(a.body);
    GBytes* bytes = g_bytes_new_with_free_func(
        a.body->data(), a.body->size(),
        +[](gpointer k) { delete static_cast<std::shared_ptr<const std::string>*>(k); }, keep);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    len = static_cast<gint64>(a.body->size());
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, len);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status),
                                        a.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(resp, a.body ? a.mime.c_str() : "text/plain");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean GtkFace::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<GtkFace*>(p);
  const std::string origin = self->spec_.core->context.origin();
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(d);  // no downloads into the window
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const bool link_click = new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  if (link_click && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    (void)launch_default_uri(uri);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (!new_window && is_own_origin(uri, origin)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  if (!new_window && uri == "about:blank") {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkFace::on_message(const std::string& text) {
  const char* uri = window_ ? webkit_web_view_get_uri(window_->view_) : nullptr;
  if (uri) endpoint_->on_message(text, uri);
}

void GtkFace::flush() {
  std::string batch = endpoint_->drain();
  if (batch.empty() || !window_) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
  webkit_web_view_call_async_javascript_function(
      window_->view_, "if (window.__QB_IPC__) window.__QB_IPC__.deliver(batch);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::expected<TrayPort*, std::string> GtkFace::create_tray(TrayDef def) {
  const auto& icon = spec_.core->context.default_icon;
  std::string icon_path;
  if (icon) {
    if (auto dir = private_runtime_dir()) {
      icon_path = (*dir / ("icon-" + def.id + ".png")).string();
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
  AppIndicator* ind = app_indicator_new(("quillberg-desktop-" + def.id).c_str(), icon_path.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) return std::unexpected("failed to create the tray icon");
  app_indicator_set_title(ind, def.tooltip.c_str());
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::make_unique<AppIndicatorTray>(def.id, ind, def.on_menu);
  auto s = tray->set_menu(def.menu);
  if (!s) return std::unexpected(s.error());
  TrayPort* out = tray.get();
  trays_[def.id] = std::move(tray);
  return out;
}

// Native dialogs; each answers from its own response signal, never a nested loop.
class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(GtkFace& face) : face_(face) {}
  std::string name() const override { return "dialog"; }
  std::span<const PluginOp> ops() const override { return table_; }

 private:
  // The dialog's options: under "options", else the call's own keys.
  struct Options {
    using value_type = Json;
    std::expected<Json, std::string> read(const Args& a) const {
      const Json* all = a.payload_json();
      if (!all || !all->is_object()) return Json::object();
      auto it = all->find("options");
      return it != all->end() && it->is_object() ? *it : *all;
    }
  };

  bool show(std::string_view op, const Json& opts, const Responder& r) {
    auto str = [&](const char* k) -> std::string {
      auto it = opts.find(k);
      return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    GtkWindow* parent = face_.gtk_window();
    if (op == "message") {
      std::string kind = str("kind");
      GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                            : kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                            GTK_BUTTONS_OK, "%s", str("message").c_str());
      if (!str("title").empty()) gtk_window_set_title(GTK_WINDOW(d), str("title").c_str());
      auto* keep = new Responder(r);
      g_signal_connect_data(
          d, "response", as_cb(+[](GtkDialog* dlg, gint, gpointer p) {
            static_cast<Responder*>(p)->resolve(true);
            gtk_widget_destroy(GTK_WIDGET(dlg));
          }),
          keep, +[](gpointer p, GClosure*) { delete static_cast<Responder*>(p); },
          GConnectFlags(0));
      gtk_widget_show(d);
      return true;
    }
    if (op != "open" && op != "save") return false;
    const bool save = op == "save";
    const bool folder = opts.value("directory", false);
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        str("title").empty() ? nullptr : str("title").c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
        nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    std::string def_path = str("defaultPath");
    if (!def_path.empty()) {
      std::filesystem::path dp(def_path);
      if (save) {
        if (dp.has_parent_path()) gtk_file_chooser_set_current_folder(fc, dp.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, dp.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, def_path.c_str());
      }
    }
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (auto f = opts.find("filters"); f != opts.end() && f->is_array()) {
        for (const auto& flt : *f) {
          GtkFileFilter* ff = gtk_file_filter_new();
          gtk_file_filter_set_name(ff, flt.value("name", std::string()).c_str());
          for (const auto& ext : flt.value("extensions", Json::array())) {
            if (ext.is_string())
              gtk_file_filter_add_pattern(ff, ("*." + ext.get<std::string>()).c_str());
          }
          gtk_file_chooser_add_filter(fc, ff);
        }
      }
    }
    auto* keep = new Responder(r);
    g_signal_connect_data(
        d, "response", as_cb(+[](GtkNativeDialog* dlg, gint resp, gpointer p) {
          auto* r = static_cast<Responder*>(p);
          if (resp == GTK_RESPONSE_ACCEPT) {
            gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
            r->resolve(f ? Json(f) : Json(nullptr));
            g_free(f);
          } else {
            r->resolve(nullptr);
          }
          g_object_unref(dlg);
        }),
        keep, +[](gpointer p, GClosure*) { delete static_cast<Responder*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    return true;
  }

  GtkFace& face_;
  std::vector<PluginOp> table_{
      plugin_op("open", "plugin:dialog|open",
                [this](const Responder& r, Json o) { show("open", o, r); }, Options{}),
      plugin_op("save", "plugin:dialog|save",
                [this](const Responder& r, Json o) { show("save", o, r); }, Options{}),
      plugin_op("message", "plugin:dialog|message",
                [this](const Responder& r, Json o) { show("message", o, r); }, Options{}),
  };
};

std::unique_ptr<Plugin> GtkFace::dialog_plugin() {
  return std::make_unique<DialogPlugin>(*this);
}

}  // namespace

std::unique_ptr<Face> make_gtk_face(int argc, char** argv) {
  return std::make_unique<GtkFace>(argc, argv);
}

}  // namespace qb::desktop
