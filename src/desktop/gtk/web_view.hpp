#pragma once
// The page's web view: its own web context with persistent storage under the user's data
// folder, the asset scheme, the bridge's initialisation scripts and message handler, the
// navigation policy (the view never leaves its origin; user links go to the browser) and
// files dropped on it told to the page as events.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/events.hpp"
#include "desktop/context.hpp"
#include "desktop/face.hpp"
#include "desktop/gtk/signal.hpp"

namespace qb::desktop::gtk {

// Sets the environment the web view's own processes start with; first thing in the process,
// before any other thread. Children the program starts itself get the user's environment.
void prepare_web_processes();

class WebView {
 public:
  // on_message gets each text the page posts, with the address the view shows now.
  WebView(const AppContext& ctx, const std::vector<std::string>& scripts,
          std::function<void(const std::string& text, const std::string& uri)> on_message,
          EventSink events);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void load(const std::string& url) {
    page_url_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
  }
  // Loads the page again from the start, as at launch: a new web process gets the same
  // initialisation scripts (the bridge key among them) and message handler.
  void reload() {
    if (!page_url_.empty()) webkit_web_view_load_uri(view_, page_url_.c_str());
  }
  // Called on the main thread when the page's web process has gone, with why in words
  // ("crashed", "exceeded its memory limit", "was terminated by request").
  void on_process_gone(std::function<void(const char* why)> fn) { on_gone_ = std::move(fn); }
  // The colour drawn where the page has not painted yet ("#rrggbb"; others are ignored).
  void set_background(const std::string& color);
  // The language the page declares on its document (empty when it declares none), handed
  // to fn on the main thread; nothing comes when the page cannot answer.
  void read_document_language(std::function<void(std::string)> fn);
  void set_zoom(double factor) { webkit_web_view_set_zoom_level(view_, factor); }
  // Hands the web engine a proxy only when it differs from the one it has: the engine drops
  // every request in flight on each call, even one that changes nothing.
  void set_network_proxy(const NetworkProxy& p);
  // The global window.__QB_SAVED_THEME__ for every load from now on ("dark", "light"; anything
  // else sets none).
  void set_saved_theme(const std::string& theme);
  // Hands one batch (JSON text) to the page's bridge, as a value, never spliced into script.
  void deliver(const std::string& batch);

 private:
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  bool decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void connect_drops();

  const AppContext& ctx_;
  std::function<void(const std::string&, const std::string&)> on_message_;
  EventSink events_;
  WebKitWebView* view_ = nullptr;
  std::string page_url_;
  std::function<void(const char*)> on_gone_;
  bool dragging_ = false;
  std::optional<NetworkProxy> proxy_;  // the one the web engine has, once we set one
  WebKitUserScript* theme_script_ = nullptr;
  std::vector<SignalConnection> signals_;
};

}  // namespace qb::desktop::gtk
