/* Baseline for the memory, first-paint and idle comparisons: one GTK window with a web view on an
 * empty page. With QB_PAINT_REPORT=1 it prints "painted <wall-clock ms>" once the page's first
 * frame has been painted, stamped the way the program's page is (walk.js). SIGUSR1 hides the
 * window, as closing the program's window hides it to the tray. With QB_BARE_POLL_URL set, the
 * empty page fetches that URL at the periods the program's page polls at (statistics and hardware
 * every 1 s, health and the request log every 2 s, the cache every 5 s: 3.2 requests a second),
 * reading each answer as JSON and doing nothing else: the web engine's own cost of those requests.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* const kPaintScript =
    "requestAnimationFrame(function check() {"
    "  if (!document.body) return requestAnimationFrame(check);"
    "  requestAnimationFrame(function () {"
    "    window.webkit.messageHandlers.paint.postMessage(String(Date.now()));"
    "  });"
    "});";

static const char* const kPollScript =
    "[1000, 1000, 2000, 2000, 5000].forEach(function (ms, i) {"
    "  setInterval(function () {"
    "    fetch(POLL_URL + '?poll=' + i)"
    "      .then(function (r) { return r.json(); })"
    "      .catch(function () {});"
    "  }, ms);"
    "});";

static void add_script(WebKitUserContentManager* ucm, const char* src) {
  WebKitUserScript* s =
      webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

static void on_paint(WebKitUserContentManager* ucm, WebKitJavascriptResult* r, gpointer data) {
  (void)ucm;
  (void)data;
  char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  printf("painted %s\n", s);
  fflush(stdout);
  g_free(s);
}

static gboolean on_hide(gpointer win) {
  gtk_widget_hide(GTK_WIDGET(win));
  printf("hidden\n");
  fflush(stdout);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (g_strcmp0(g_getenv("QB_PAINT_REPORT"), "1") == 0) {
    add_script(ucm, kPaintScript);
    g_signal_connect(ucm, "script-message-received::paint", G_CALLBACK(on_paint), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "paint");
  }
  const char* poll = g_getenv("QB_BARE_POLL_URL");
  if (poll && *poll) {
    char* quoted = g_strescape(poll, NULL);
    char* src = g_strdup_printf("var POLL_URL = \"%s\";%s", quoted, kPollScript);
    add_script(ucm, src);
    g_free(src);
    g_free(quoted);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  if (g_getenv("QB_SOFTWARE_RENDERING")) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>", NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGUSR1, on_hide, win);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
