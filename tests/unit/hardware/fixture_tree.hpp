/*
 * Gives a test its own folder under the system's temporary directory, fills it with files by
 * relative path and deletes it all when the object goes.
 */
#pragma once
// Fixture /proc and /sys trees made by the tests, in a fresh temporary folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qb::testing {

class FixtureTree {
 public:
  explicit FixtureTree(std::string_view tag) {
    // The process id separates concurrent test runs and the counter separates trees within one
    // run.
    static int seq = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("qb-hw-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(seq++));
    // A crashed run with the same process id may have left files here.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~FixtureTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  void write(const std::string& rel, std::string_view text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path path(const std::string& rel = "") const { return root_ / rel; }

 private:
  std::filesystem::path root_;
};

}  // namespace qb::testing
