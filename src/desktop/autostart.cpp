#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/user_dirs.hpp"

namespace qb::desktop {
namespace {

// The session's autostart reader ignores a relative XDG_CONFIG_HOME, so the entry must too.
std::filesystem::path config_home() {
  auto dir = platform::xdg_config_home();
  return dir.is_absolute() ? dir : platform::user_home_dir() / ".config";
}

Status write_atomically(const std::filesystem::path& target, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected("failed to create " + target.parent_path().string() + ": " +
                           ec.message());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto tmp = target;
  tmp += ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(ns);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected("failed to write " + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("failed to replace " + target.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

std::filesystem::path autostart_entry_path(std::string_view app_id) {
  return config_home() / "autostart" / (std::string(app_id) + ".desktop");
}

std::string desktop_exec_quote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += "\\\\";  // the escape itself is escaped once more by the string rules
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Status autostart_enable(std::string_view app_id, std::string_view name,
                        const std::filesystem::path& exe) {
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Exec=" << desktop_exec_quote(exe.string()) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_atomically(autostart_entry_path(app_id), entry.str());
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
