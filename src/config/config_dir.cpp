#include "config/config_dir.hpp"

#include <glib.h>

#include "common/text.hpp"
#include "platform/user_dirs.hpp"

namespace qb::config {
namespace {

bool valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quote_name(std::string_view name) {
  return text::quoted(display_path(std::filesystem::path(std::string(name))));
}

}  // namespace

std::string display_path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (text::is_valid_utf8(s)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::filesystem::path home_dir() {
  return platform::user_home_dir();
}

std::filesystem::path config_dir() {
  return platform::xdg_config_home() / "quillberg";
}

std::filesystem::path settings_path() {
  return config_dir() / "desktop.json";
}
std::filesystem::path usage_path() {
  return config_dir() / "usage.json";
}

std::expected<std::filesystem::path, Error> session_path(std::string_view name) {
  if (!valid_session_name(name)) {
    return std::unexpected(
        Error(ErrorKind::InvalidArgs, "invalid session name: " + quote_name(name)));
  }
  return config_dir() / "sessions" / (std::string(name) + ".json");
}

}  // namespace qb::config
