/*
 * Collects what an installer run emits and gives each test a scratch folder. A run gets the
 * recorder's sink and may call it from another thread; one mutex guards the list, and each new
 * event wakes the waiting test. Tests wait for an event first, then read copies of the list.
 */
#pragma once
// Temporary folders, small scripts and an event recorder for the installer's run tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/events.hpp"
#include "common/json.hpp"

namespace qb::testing {

class Events {
 public:
  EventSink sink() {
    // The sink holds a bare pointer to this recorder, which must outlive every copy of it.
    return [this](std::string_view n, Json p) {
      std::lock_guard lk(mu_);
      all_.emplace_back(std::string(n), std::move(p));
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::vector<std::string> strings(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, p] : all())
      if (n == name) out.push_back(p.get<std::string>());
    return out;
  }
  std::string pty_text() {
    std::string out;
    for (const auto& s : strings("engine-install-pty")) out += s;
    return out;
  }
  // Waits until pred(events) holds, up to limit.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // pred runs with mu_ held, so it must use the list it is given; calling all() or strings()
    // from it would lock the mutex twice.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(all_); });
  }
  bool wait_for(const std::string& name,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait(
        [&](const auto& all) {
          for (const auto& e : all)
            if (e.first == name) return true;
          return false;
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> all_;
};

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag) {
    // Process id and test name keep parallel runs apart. Two folders with the same tag in one test
    // would share a path, and the second would wipe the first.
    path = std::filesystem::temp_directory_path() /
           ("qb-" + tag + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A missing file reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace qb::testing
