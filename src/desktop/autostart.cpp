#include "desktop/autostart.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace qb::desktop {
namespace {

// The session's autostart reader ignores a relative XDG_CONFIG_HOME, so the entry must too.
std::filesystem::path config_home() {
  auto dir = platform::xdg_config_home();
  return dir.is_absolute() ? dir : platform::user_home_dir() / ".config";
}

}  // namespace

std::filesystem::path autostart_entry_path(std::string_view app_id) {
  return config_home() / "autostart" / (std::string(app_id) + ".desktop");
}

// The desktop-entry rules, in two layers: inside the quoted argument, ", `, $ and \ take a
// backslash; then the whole value takes the string escapes, so each backslash doubles and a
// newline, a tab or a carriage return becomes its escape (raw, it would end the line). % is a
// field code's start and doubles.
std::string desktop_exec_quote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::filesystem::path autostart_program(const std::filesystem::path& exe) {
  // The session starts the entry from no particular folder: only an absolute path is taken.
  auto launcher = platform::env_get("QUILLBERG_AUTOSTART_PROGRAM");
  if (launcher && !launcher->empty() && std::filesystem::path(*launcher).is_absolute())
    return *launcher;
  return exe;
}

Status autostart_enable(std::string_view app_id, std::string_view name,
                        const std::filesystem::path& exe) {
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Exec=" << desktop_exec_quote(autostart_program(exe).string()) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
  auto w = platform::write_file_atomic(autostart_entry_path(app_id), entry.str());
  if (w) return {};
  return std::unexpected(platform::describe_write_error(w.error(), w.error().path.string()));
}

Status autostart_disable(std::string_view app_id) {
  std::error_code ec;
  std::filesystem::remove(autostart_entry_path(app_id), ec);
  if (ec) return std::unexpected("failed to remove the autostart entry: " + ec.message());
  return {};
}

bool autostart_is_enabled(std::string_view app_id) {
  std::ifstream in(autostart_entry_path(app_id));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace qb::desktop
