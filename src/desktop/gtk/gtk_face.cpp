// The application and its window: the face's steps of the start-up, the main loop, the
// main-thread queue, the window port and its close/resize/drag handling, exit and restart. The web
// view, the tray, the dialogs and the bridge endpoint are parts of their own.
#include "desktop/gtk/gtk_face.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "desktop/bridge_shim.hpp"
#include "desktop/endpoint.hpp"
#include "desktop/gtk/dialogs.hpp"
#include "desktop/gtk/native_texts.hpp"
#include "desktop/gtk/page_recovery.hpp"
#include "desktop/gtk/signal.hpp"
#include "desktop/gtk/tray.hpp"
#include "desktop/gtk/web_view.hpp"
#include "desktop/single_instance_plugin.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::desktop {
namespace {

using gtk::Signal;
using gtk::SignalConnection;

gboolean run_fn(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer p) {
  delete static_cast<std::function<void()>*>(p);
}

class GtkWindowPort : public WindowPort {
 public:
  GtkWindowPort(GtkWindow* win, gtk::WebView& view) : win_(win), view_(view) {}
  std::string label() const override { return "main"; }
  // A hidden window is placed anew by the window manager when it is shown: it comes back
  // where it was left, at the size it had, maximised if it was (and restored to the place it
  // had before that).
  Status show() override {
    GtkWidget* w = GTK_WIDGET(win_);
    if (!gtk_widget_get_visible(w)) {
      if (normal_) {
        gtk_window_move(win_, normal_->x, normal_->y);
        gtk_window_resize(win_, normal_->width, normal_->height);
      }
      if (left_maximized_) gtk_window_maximize(win_);
    }
    gtk_widget_show(w);
    return {};
  }
  Status hide() override {
    GtkWidget* w = GTK_WIDGET(win_);
    if (gtk_widget_get_visible(w)) {
      left_maximized_ = gtk_window_is_maximized(win_);
      if (!left_maximized_) {
        Place p;
        gtk_window_get_position(win_, &p.x, &p.y);
        gtk_window_get_size(win_, &p.width, &p.height);
        normal_ = p;
      }
    }
    gtk_widget_hide(w);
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
  // The page asks for the move after a round trip; a quick click is over by then, and a move
  // begun without the button held would follow the pointer until the next click. As the
  // desktop's own title bars do, the move begins only once the pointer has gone past the drag
  // threshold: a move begun at the press takes the pointer to the window manager, and the
  // second press of a double click never reaches the page.
  Status start_dragging() override {
    if (press_released || !button_held()) return {};
    drag_armed_ = true;
    int x = press_x, y = press_y;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win_)));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_device_get_position(pointer, nullptr, &x, &y);
    pointer_moved(x, y, GDK_CURRENT_TIME);
    return {};
  }
  // The pointer at root x, y with the pressed button down: the armed move begins past the
  // threshold.
  void pointer_moved(int x, int y, guint32 time) {
    if (!drag_armed_ || press_released) return;
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(win_)), "gtk-dnd-drag-threshold", &threshold,
                 nullptr);
    if (std::abs(x - press_x) <= threshold && std::abs(y - press_y) <= threshold) return;
    drag_armed_ = false;
    gtk_window_begin_move_drag(win_, press_button, x, y, time);
  }
  // A new press, or the release: a move asked for by the page belongs to one press only.
  void disarm_drag() { drag_armed_ = false; }
  Status request_close() override {
    gtk_window_close(win_);  // goes through delete-event, so the hook decides
    return {};
  }
  Status set_zoom(double factor) override {
    if (!(factor > 0)) return std::unexpected("invalid zoom factor");
    view_.set_zoom(factor);
    return {};
  }

  GtkWindow* gtk_window() const { return win_; }
  // The last button press on the view, for move-drags started by the page, and whether its
  // release has come since.
  int press_button = 1, press_x = 0, press_y = 0;
  guint32 press_time = 0;
  bool press_released = false;

 private:
  // Whether the pressed button is down now, as the display server sees it: its release may
  // still be on the way to us.
  bool button_held() const {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!w || !pointer || press_button < 1 || press_button > 5) return false;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, w, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK << (press_button - 1))) != 0;
  }

  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };

  GtkWindow* win_;
  gtk::WebView& view_;
  std::optional<Place> normal_;  // where the window was, unmaximised, when last hidden
  bool left_maximized_ = false;
  bool drag_armed_ = false;
};

// A tray icon that tells when the page has given it new labels.
class PageTray : public TrayPort {
 public:
  PageTray(std::unique_ptr<TrayPort> inner, std::function<void(const std::vector<MenuItem>&)> fn)
      : inner_(std::move(inner)), relabelled_(std::move(fn)) {}
  std::string id() const override { return inner_->id(); }
  Status set_menu(const std::vector<MenuItem>& items) override {
    auto s = inner_->set_menu(items);
    if (s && relabelled_) relabelled_(items);
    return s;
  }

 private:
  std::unique_ptr<TrayPort> inner_;
  std::function<void(const std::vector<MenuItem>&)> relabelled_;
};

class GtkFace final : public Face {
 public:
  GtkFace(int argc, char** argv) : argc_(argc), argv_(argv) {
    gtk::prepare_web_processes();
    for (int i = 0; i < argc; ++i) saved_argv_.emplace_back(argv[i]);
  }

  std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)> on_second) override {
    // The identifier comes from the application's context when the plug-in starts.
    return desktop::single_instance_plugin({}, std::move(on_second));
  }
  std::unique_ptr<Plugin> dialog_plugin() override {
    return gtk::dialog_plugin([this] { return window_ ? window_->gtk_window() : nullptr; }, fonts_);
  }

  void set_network_proxy(NetworkProxy p) override {
    {
      std::lock_guard lk(proxy_mu_);
      proxy_ = std::move(p);
    }
    // Applied on the main thread; the first one waits there for the window.
    post_main([this] { apply_proxy(); });
  }

  void set_saved_theme(std::string theme) override {
    {
      std::lock_guard lk(proxy_mu_);
      theme_ = std::move(theme);
    }
    post_main([this] { apply_saved_theme(); });
  }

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
  std::expected<TrayPort*, std::string> create_tray(TrayDef def) override {
    const std::string id = def.id;
    if (id == "main") tray_menu_ = def.on_menu;
    auto tray = gtk::make_tray(spec().core->context, std::move(def));
    if (!tray) return std::unexpected(tray.error());
    auto page_tray = std::make_unique<PageTray>(
        std::move(*tray), [this](const std::vector<MenuItem>& items) { page_relabelled(items); });
    TrayPort* out = page_tray.get();
    trays_[id] = std::move(page_tray);
    return out;
  }
  void exit(int code) override {
    if (g_main_context_is_owner(g_main_context_default()))
      end_process(code);
    else
      post_main([this, code] { end_process(code); });
  }
  // The plug-ins' clean-up releases the single-instance lock first, so the new instance
  // becomes the primary instead of handing its arguments back to this one. It is started
  // detached rather than exec'd in place: an AppImage's mount ends with this process, so
  // the image file itself is started.
  [[noreturn]] void restart() override {
    cleanup_plugins(spec());
    platform::SpawnOptions o;
    o.argv = saved_argv_.empty() ? std::vector<std::string>{""} : saved_argv_;
    o.argv[0] = relaunch_program().string();
    // The environment this process started with: the overlay also holds the proxy
    // variables written for children, which the new instance must not take for the user's;
    // nor the web engine's, which it sets again itself.
    o.env = platform::env_process_as_given();
    o.group = platform::ProcessGroup::NewSession;
    if (auto c = platform::spawn_process(o); !c)
      std::fprintf(stderr, "failed to start the new instance: %s\n", c.error().c_str());
    std::fflush(nullptr);
    ::_exit(0);
  }

 protected:
  Status prepare() override;
  Status open() override;
  int loop() override {
    gtk_main();
    return 0;
  }

 private:
  void create_window(const WindowDef& def);
  void load_window_css(const WindowDef& def);
  void apply_proxy() {
    std::optional<NetworkProxy> p;
    {
      std::lock_guard lk(proxy_mu_);
      p = proxy_;
    }
    if (p && view_) view_->set_network_proxy(*p);
  }
  void apply_saved_theme() {
    std::string theme;
    {
      std::lock_guard lk(proxy_mu_);
      theme = theme_;
    }
    if (view_) view_->set_saved_theme(theme);
  }
  // The page relabels the tray in its language at start and at every change of it: the
  // moment to learn that language for the window's own messages.
  void page_relabelled(const std::vector<MenuItem>& items) {
    if (!view_ || !recovery_) return;
    std::string quit;
    for (const auto& it : items) {
      if (it.id == "quit") quit = it.text;
    }
    view_->read_document_language([this, quit](std::string language) {
      recovery_->set_page_texts(std::move(language), quit);
    });
  }
  // The way out the page's own quit takes: the tray's, with its care for the engine.
  void quit_as_tray() {
    if (tray_menu_)
      tray_menu_("quit");
    else
      exit(0);
  }
  void flush() {
    std::string batch = endpoint_->drain();
    if (!batch.empty() && view_) view_->deliver(batch);
  }

  int argc_;
  char** argv_;
  std::filesystem::path relaunch_program() const {
    auto appimage = platform::env_get("APPIMAGE");
    std::error_code ec;
    if (appimage && !appimage->empty() && std::filesystem::is_regular_file(*appimage, ec))
      return *appimage;
    return executable();
  }

  std::vector<std::string> saved_argv_;
  // The native dialogs' fonts: the page's bundled Chinese face comes from the page's files.
  gtk::NativeFonts fonts_{
      [this] {
        std::vector<gtk::BundledFace> faces;
        for (const Asset& a : spec().core->context.assets) {
          if (!gtk::is_bundled_face(a.path)) continue;
          faces.push_back({std::filesystem::path(a.path).filename().string(),
                           [&a] { return decompress_asset(a); }});
        }
        return faces;
      },
      [this] { return private_runtime_dir(spec().core->context.program_name); }};
  std::optional<BridgeEndpoint> endpoint_;
  std::unique_ptr<gtk::WebView> view_;
  std::unique_ptr<GtkWindowPort> window_;
  std::vector<SignalConnection> signals_;
  std::map<std::string, std::unique_ptr<TrayPort>> trays_;
  std::function<void(const std::string&)> tray_menu_;  // the main tray's menu choices
  std::unique_ptr<gtk::PageRecovery> recovery_;
  int last_w_ = 0, last_h_ = 0;
  std::mutex proxy_mu_;  // guards the two below, given from any thread
  std::optional<NetworkProxy> proxy_;
  std::string theme_;
};

Status GtkFace::prepare() {
  auto key = random_hex(16);
  if (!key) return std::unexpected("error while running application: " + key.error());
  endpoint_.emplace(spec(), std::move(*key), [this] { post_main([this] { flush(); }); });
  return {};
}

// The display is opened only once the plug-ins let this launch go on. This is the main thread
// from here on: the set-up hook runs right on it.
Status GtkFace::open() {
  const AppContext& ctx = spec().core->context;
  g_set_prgname(ctx.program_name.c_str());
  if (!gtk_init_check(&argc_, &argv_))
    return std::unexpected("error while running application: cannot open display");
  g_set_application_name(ctx.product_name.c_str());
  const WindowDef* main_def = nullptr;
  for (const auto& w : ctx.windows) {
    if (w.label == "main") main_def = &w;
  }
  if (!main_def)
    return std::unexpected("error while running application: no window \"main\" in the context");
  create_window(*main_def);
  return {};
}

// The toolkit's styles of our own window: no title bar of its own, no frame drawn where no
// compositor draws the shadow, and the page's colour under everything before it paints.
void GtkFace::load_window_css(const WindowDef& def) {
  std::string css =
      ".titlebar.qb-empty { min-height: 0; padding: 0; margin: 0; border: none; "
      "background: none; box-shadow: none; }"
      "window.qb-main.solid-csd decoration, window.qb-main.qb-flat decoration { margin: 0; "
      "padding: 0; border: none; border-radius: 0; box-shadow: none; }";
  GdkRGBA bg;
  if (!def.background_color.empty() && gdk_rgba_parse(&bg, def.background_color.c_str())) {
    bg.alpha = 1;
    gchar* c = gdk_rgba_to_string(&bg);  // our own spelling, never the given text
    css +=
        std::string("window.qb-main, window.qb-main decoration { background-color: ") + c + "; }";
    g_free(c);
  }
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void GtkFace::create_window(const WindowDef& def) {
  const AppContext& ctx = spec().core->context;
  std::vector<std::string> scripts = {bridge_shim_script(endpoint_->key())};
  for (auto& p : spec().plugins) {
    for (auto& s : p->init_scripts()) scripts.push_back(std::move(s));
  }
  view_ = std::make_unique<gtk::WebView>(
      ctx, scripts,
      [this](const std::string& text, const std::string& uri) { endpoint_->on_message(text, uri); },
      [this](std::string_view name, Json payload) { deliver_event(name, payload); });
  recovery_ = std::make_unique<gtk::PageRecovery>(
      *view_, [this] { return window_ ? window_->gtk_window() : nullptr; },
      [this] { quit_as_tray(); }, fonts_);
  apply_saved_theme();  // before the first load

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "qb-main");
  gtk_window_set_title(GTK_WINDOW(win), def.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), def.width, def.height);
  // The minimum is the page's: on the content, so the client-side frame and shadow come on
  // top of it instead of out of it.
  gtk_widget_set_size_request(view_->widget(), def.min_width, def.min_height);
  gtk_window_set_resizable(GTK_WINDOW(win), def.resizable);
  view_->set_background(def.background_color);
  load_window_css(def);
  if (!def.decorations) {
    // An empty title bar keeps the client-side frame: shadow and resize edges stay.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qb-empty");
    gtk_window_set_titlebar(GTK_WINDOW(win), bar);
    // Without a compositor nothing draws the shadow: the frame would be a solid rim.
    auto flat = [win] {
      GtkStyleContext* sc = gtk_widget_get_style_context(win);
      if (gdk_screen_is_composited(gtk_widget_get_screen(win)))
        gtk_style_context_remove_class(sc, "qb-flat");
      else
        gtk_style_context_add_class(sc, "qb-flat");
      gtk_widget_queue_resize(win);
    };
    flat();
    signals_.push_back(Signal<void(GdkScreen*)>::connect(
        gtk_widget_get_screen(win), "composited-changed", [flat](GdkScreen*) { flat(); }));
  }
  if (const auto& icon = ctx.default_icon) {
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                 icon->height, icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(win), view_->widget());
  window_ = std::make_unique<GtkWindowPort>(GTK_WINDOW(win), *view_);

  signals_.push_back(Signal<gboolean(GtkWidget*, GdkEvent*)>::connect(
      win, "delete-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        if (spec().window_event) spec().window_event(*window_, WindowEvent::CloseRequested);
        return TRUE;  // never destroyed: closing only hides
      }));
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkEventConfigure*)>::connect(
      win, "configure-event", [this](GtkWidget* w, GdkEventConfigure*) -> gboolean {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        if (width != last_w_ || height != last_h_) {
          last_w_ = width;
          last_h_ = height;
          deliver_event("qb://window-resized", Json{{"width", width}, {"height", height}});
          if (spec().window_event) spec().window_event(*window_, WindowEvent::Resized);
        }
        return FALSE;
      }));
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkEventButton*)>::connect(
      view_->widget(), "button-press-event", [this](GtkWidget*, GdkEventButton* e) -> gboolean {
        window_->press_button = static_cast<int>(e->button);
        window_->press_x = static_cast<int>(e->x_root);
        window_->press_y = static_cast<int>(e->y_root);
        window_->press_time = e->time;
        window_->press_released = false;
        window_->disarm_drag();
        return FALSE;
      }));
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkEventMotion*)>::connect(
      view_->widget(), "motion-notify-event", [this](GtkWidget*, GdkEventMotion* e) -> gboolean {
        // A motion that no longer holds the button comes before its release: no move from it.
        const int b = window_->press_button;
        if (b >= 1 && b <= 5 && (e->state & (GDK_BUTTON1_MASK << (b - 1))))
          window_->pointer_moved(static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
        return FALSE;
      }));
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkEventButton*)>::connect(
      view_->widget(), "button-release-event", [this](GtkWidget*, GdkEventButton* e) -> gboolean {
        if (static_cast<int>(e->button) == window_->press_button) {
          window_->press_released = true;
          window_->disarm_drag();
        }
        return FALSE;
      }));

  view_->load(ctx.origin() + "/" + def.url);
  gtk_widget_show_all(win);
  if (def.focus) gtk_window_present(GTK_WINDOW(win));
}

}  // namespace

std::unique_ptr<Face> make_gtk_face(int argc, char** argv) {
  return std::make_unique<GtkFace>(argc, argv);
}

}  // namespace qb::desktop
