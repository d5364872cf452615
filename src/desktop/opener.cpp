/*
 * Decides which addresses may go outside the application and hands them to the desktop's handler.
 * The two checks only inspect the text and open nothing; launch_default_uri calls neither, so its
 * caller has to apply the fitting one first.
 */
#include "desktop/opener.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/file_opener.hpp"

namespace qb::desktop {

bool url_in_scope(std::string_view url, const std::vector<std::string>& hosts) {
  std::string text(url);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  bool ok = false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // GLib reports port -1 when the URL names none, so no port and :443 both pass, while :8443
  // fails.
  if (scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && !g_uri_get_userinfo(uri) &&
      (g_uri_get_port(uri) == -1 || g_uri_get_port(uri) == 443)) {
    // Only the URL's host is lower-cased, so the entries of hosts must already be lower case to
    // match.
    std::string h = text::to_lower(host);
    ok = std::find(hosts.begin(), hosts.end(), h) != hosts.end();
  }
  g_uri_unref(uri);
  return ok;
}

bool is_external_link(std::string_view url) {
  std::string text(url);
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return false;
  std::string s = text::to_lower(scheme);
  g_free(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

Status launch_default_uri(const std::string& uri) {
  return platform::launch_default_for_uri(uri, "unknown error");
}

}  // namespace qb::desktop
