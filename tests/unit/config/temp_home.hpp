/*
 * Gives a test its own folder tree and small helpers to write and inspect files in it. TempHome
 * makes a unique root and points the variables into it until it is destroyed. Only the home folder
 * is created up front; the config and data folders appear when something such as write_file makes
 * them.
 */
#pragma once
// A throw-away HOME and XDG folders for one test, set through the environment overlay.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/env.hpp"

namespace qb::testing {

class TempHome {
 public:
  TempHome() {
    // mkdtemp fills in the X characters in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "home");
    home_ = std::make_unique<platform::ScopedEnv>("HOME", (root_ / "home").string());
    config_ = std::make_unique<platform::ScopedEnv>("XDG_CONFIG_HOME", (root_ / "cfg").string());
    data_ = std::make_unique<platform::ScopedEnv>("XDG_DATA_HOME", (root_ / "data").string());
  }
  ~TempHome() {
    // With an error code remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "cfg" / "quillberg"; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::ScopedEnv> home_, config_, data_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in a folder holding ".tmp." (leftovers of an atomic write).
inline int temp_leftovers(const std::filesystem::path& dir) {
  int n = 0;
  std::error_code ec;
  // A missing folder sets ec and gives no entries, so the count is 0.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qb::testing
