/*
 * Hosts the page in a WebKit view and carries traffic between the two. The page's files are
 * answered by on_scheme(), its messages arrive through the "qb" script handler and go to
 * on_message_, and batches for it go out through deliver(). decide() holds navigation to the
 * page's own origin and hands external links to the desktop, while file drops become events for
 * the sink. The scheme, start scripts and message handler are set up before the view is created,
 * so the first load already finds them.
 */
#include "desktop/gtk/web_view.hpp"

#include <memory>

#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "desktop/opener.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace qb::desktop::gtk {

// The page's script engine runs without its optimising compiler. The page's code runs in
// short bursts (a screen's render, a poll's answer, a streamed reply's next slice) and seldom
// long enough for that compiler to pay back its work; measured on the page, without it the web
// process holds 9 MB less at start and 25 MB less after a long reply, and streaming that reply
// takes less CPU at the same frame times. The user's own setting of the variable holds.
void prepare_web_processes() {
  // Web processes inherit the environment when they start, so this has to run before the first one
  // is launched.
  platform::env_set_for_web_engine("JSC_useDFGJIT", "false");
}

void WebView::set_network_proxy(const NetworkProxy& p) {
  if (proxy_ == p) return;
  proxy_ = p;
  WebKitWebsiteDataManager* dm =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
  // The mode is set to no proxy outright instead of the default one, which would follow the
  // system's proxy settings.
  if (!p.use_proxy) {
    webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    return;
  }
  // WebKit expects a null-terminated array. The entries only point into p.ignore_hosts, so that
  // list must stay alive until the settings object is built; with no hosts the array holds just
  // the terminator.
  std::vector<const char*> ignore;
  for (const auto& h : p.ignore_hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(p.url.c_str(), ignore.data());
  webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
  webkit_network_proxy_settings_free(s);
}

// The script runs at document start, so a change is seen at the next load and not by the page
// already showing. The old script is taken out first, so at most one theme assignment is
// installed.
void WebView::set_saved_theme(const std::string& theme) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
  // Removal goes by the script object itself, which is why a reference is kept in theme_script_
  // after adding it.
  if (theme_script_) {
    webkit_user_content_manager_remove_script(ucm, theme_script_);
    webkit_user_script_unref(theme_script_);
    theme_script_ = nullptr;
  }
  if (theme != "dark" && theme != "light") return;  // only our own spellings reach the script
  const std::string src = "window.__QB_SAVED_THEME__ = \"" + theme + "\";";
  theme_script_ =
      webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, theme_script_);
}

WebView::WebView(const AppContext& ctx, const std::vector<std::string>& scripts,
                 std::function<void(const std::string&, const std::string&)> on_message,
                 EventSink events)
    : ctx_(ctx), on_message_(std::move(on_message)), events_(std::move(events)) {
  const auto data = platform::xdg_data_home() / ctx.program_name / "webview";
  const auto cache = platform::xdg_cache_home() / ctx.program_name / "webview";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(dm);
  // One page from our own scheme that never leaves it, so no back/forward cache (below). The
  // resource cache stays, small: without one the web view drops what its preload scanner fetched
  // and fetches the page's script and style sheet again, and its first run waits for that.
  webkit_web_context_set_cache_model(wctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // Requests get this as a plain pointer, so the view object must outlive the context's use of the
  // scheme.
  webkit_web_context_register_uri_scheme(wctx, ctx.scheme.c_str(), &WebView::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  // Pages of a custom scheme are not a secure context by default, and web features reserved for
  // secure contexts would be withheld from them. The next call lets the scheme take part in CORS
  // requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, ctx.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, ctx.scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // These run in the top frame only, before the page's own scripts. The manager keeps its own
  // reference, so the local one is dropped.
  for (const auto& src : scripts) {
    WebKitUserScript* s =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  // Connected before the handler is registered below, so no message can arrive unheard. The part
  // after "::" must match the registered name.
  signals_.push_back(Signal<void(WebKitUserContentManager*, WebKitJavascriptResult*)>::connect(
      ucm, "script-message-received::qb",
      [this](WebKitUserContentManager*, WebKitJavascriptResult* r) {
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        // Messages are expected as strings; other values are dropped, not converted.
        if (!jsc_value_is_string(v)) return;
        char* s = jsc_value_to_string(v);
        std::string text = s ? s : "";
        g_free(s);
        // The current address goes along with the text, so the receiver can tell which page was
        // loaded. Without one the message is dropped.
        const char* uri = webkit_web_view_get_uri(view_);
        if (uri) on_message_(text, uri);
      }));
  webkit_user_content_manager_register_script_message_handler(ucm, "qb");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                       "user-content-manager", ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Only the exact value "1" turns the tools on; unset, "0" or "true" leave them off.
  webkit_settings_set_enable_developer_extras(settings,
                                              platform::env_get("QB_DEVTOOLS").value_or("") == "1");
  if (platform::env_get("QB_SOFTWARE_RENDERING").value_or("") == "1") {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  signals_.push_back(
      Signal<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>::connect(
          view_, "decide-policy",
          [this](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
            // TRUE tells WebKit the decision has been made here; FALSE leaves it to WebKit's
            // default.
            return decide(d, type) ? TRUE : FALSE;
          }));
  signals_.push_back(Signal<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>::connect(
      view_, "create", [](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* {
        return nullptr;  // the page never opens windows of its own
      }));
  signals_.push_back(Signal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>::connect(
      view_, "web-process-terminated",
      [this](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
        // Any reason other than the two named is reported as a crash. The texts are literals, so
        // the receiver may keep the pointer.
        const char* why =
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
            : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was terminated by request"
                                                               : "crashed";
        if (on_gone_) on_gone_(why);
      }));
  connect_drops();
}

// An empty or unparsable colour leaves the current background. Alpha is forced to 1, so
// half-transparent black becomes solid black.
void WebView::set_background(const std::string& color) {
  GdkRGBA rgba;
  if (color.empty() || !gdk_rgba_parse(&rgba, color.c_str())) return;
  rgba.alpha = 1;
  webkit_web_view_set_background_color(view_, &rgba);
}

void WebView::read_document_language(std::function<void(std::string)> fn) {
  // The answer comes after this function has returned, so the callback is moved to the heap; the
  // unique_ptr in the completion handler frees it on each path.
  auto* box = new std::function<void(std::string)>(std::move(fn));
  webkit_web_view_evaluate_javascript(
      view_, "document.documentElement ? String(document.documentElement.lang || '') : ''", -1,
      nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(p));
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // If the evaluation fails, the callback is not called at all. A page that declares no
        // language does call it, with an empty string.
        if (!v) return;
        if (jsc_value_is_string(v)) {
          char* s = jsc_value_to_string(v);
          (*done)(s ? s : "");
          g_free(s);
        }
        g_object_unref(v);
      },
      box);
}

// The batch travels as a named argument and not as part of the script text, so quotes and line
// breaks need no escaping. It must be valid UTF-8, as GVariant strings require. Nothing waits for
// a result: a page that has not set up __QB_IPC__ yet loses the batch silently.
void WebView::deliver(const std::string& batch) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__QB_IPC__) window.__QB_IPC__.deliver(batch);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebView::on_scheme(WebKitURISchemeRequest* req, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  AssetResponse a = serve_asset(self->ctx_, webkit_uri_scheme_request_get_path(req));
  GInputStream* stream;
  gint64 len = 0;
  if (a.body) {
    // The stream may be read after this function returns. A shared pointer on the heap keeps the
    // body alive without copying it, and is deleted when GLib lets go of the bytes.
    auto* keep = new std::shared_ptr<const std::string>(a.body);
    GBytes* bytes = g_bytes_new_with_free_func(
        a.body->data(), a.body->size(),
        +[](gpointer k) { delete static_cast<std::shared_ptr<const std::string>*>(k); }, keep);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    len = static_cast<gint64>(a.body->size());
  } else {
    // The response needs a stream even when there is no body, so an empty one of length 0 is used.
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, len);
  // Every status other than 200 carries the phrase "Not Found".
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status),
                                        a.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(resp, a.body ? a.mime.c_str() : "text/plain");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's files may be stored but must be checked again before reuse.
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, so they are not freed here. The response and
  // stream are released below because the request and response hold their own references.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Returns true when the decision is settled here; only a response of a displayable type is left to
// WebKit. An external link opens on the desktop if it asks for a new window or is clicked with
// Ctrl or Shift. A plain click on the same link falls through to the end and is ignored.
bool WebView::decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(d);  // no downloads into the window
      return true;
    }
    return false;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const bool link_click = new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // The user gesture is required so that a script cannot start other programs by navigating on its
  // own.
  if (link_click && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    (void)launch_default_uri(uri);
    webkit_policy_decision_ignore(d);
    return true;
  }
  // The page's own origin and about:blank load in this window only; as a new window they are
  // refused too.
  if (!new_window && (is_own_origin(uri, ctx_.origin()) || uri == "about:blank")) {
    webkit_policy_decision_use(d);
    return true;
  }
  webkit_policy_decision_ignore(d);
  return true;
}

// Files dropped on the window reach the page as paths, never as a navigation.
void WebView::connect_drops() {
  static const GtkTargetEntry uri_target = {const_cast<char*>("text/uri-list"), 0, 0};
  GtkWidget* w = widget();
  // Makes the view a drop target for URI lists alone and has GTK do its default handling. The
  // handlers below stop each signal's emission, which keeps the web view's own drag handling from
  // running as well.
  gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, &uri_target, 1, GDK_ACTION_COPY);
  auto emit = [this](std::string_view name, Json payload) {
    if (events_) events_(name, std::move(payload));
  };
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkDragContext*, gint, gint, guint)>::connect(
      w, "drag-motion",
      [this, emit](GtkWidget* self, GdkDragContext* dc, gint x, gint y, guint t) -> gboolean {
        // GTK has no signal for a drag entering, so the first motion after a leave or a drop is
        // reported as the enter and later ones as over. The paths are empty because the data is
        // fetched only on the drop.
        const bool first = !dragging_;
        dragging_ = true;
        Json ev = {{"paths", Json::array()}, {"position", {{"x", x}, {"y", y}}}};
        emit(first ? "qb://drag-enter" : "qb://drag-over", std::move(ev));
        gdk_drag_status(dc, GDK_ACTION_COPY, t);
        g_signal_stop_emission_by_name(self, "drag-motion");
        return TRUE;
      }));
  signals_.push_back(Signal<void(GtkWidget*, GdkDragContext*, guint)>::connect(
      w, "drag-leave", [this, emit](GtkWidget* self, GdkDragContext*, guint) {
        // GTK also sends this just before a drop, so the page sees a leave followed by the drop.
        dragging_ = false;
        emit("qb://drag-leave", Json::object());
        g_signal_stop_emission_by_name(self, "drag-leave");
      }));
  signals_.push_back(Signal<gboolean(GtkWidget*, GdkDragContext*, gint, gint, guint)>::connect(
      w, "drag-drop", [](GtkWidget* self, GdkDragContext* dc, gint, gint, guint t) -> gboolean {
        // Only asks for the data; the paths arrive later in the "drag-data-received" handler.
        gtk_drag_get_data(self, dc, gdk_atom_intern_static_string("text/uri-list"), t);
        g_signal_stop_emission_by_name(self, "drag-drop");
        return TRUE;
      }));
  signals_.push_back(
      Signal<void(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint)>::
          connect(w, "drag-data-received",
                  [this, emit](GtkWidget* self, GdkDragContext* dc, gint x, gint y,
                               GtkSelectionData* data, guint, guint t) {
                    dragging_ = false;
                    Json paths = Json::array();
                    if (gchar** uris = gtk_selection_data_get_uris(data)) {
                      for (gchar** u = uris; *u; ++u) {
                        // URIs that are not local files give null and are skipped. Escapes are
                        // decoded, so "a%20b.txt" becomes "a b.txt". The drop event is sent even
                        // if no path remains.
                        if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                          paths.push_back(f);
                          g_free(f);
                        }
                      }
                      g_strfreev(uris);
                    }
                    Json ev = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
                    emit("qb://drag-drop", std::move(ev));
                    // Reports success without asking the source to delete anything, as suits a
                    // copy.
                    gtk_drag_finish(dc, TRUE, FALSE, t);
                    g_signal_stop_emission_by_name(self, "drag-data-received");
                  }));
}

}  // namespace qb::desktop::gtk
