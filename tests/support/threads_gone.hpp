#pragma once
// Waits for this process's threads of one name to end. A detached product thread that has
// left its job's records may still be unwinding (closing its HTTP handles, freeing its TLS
// library's per-thread state): a test that ends then lets the process exit under it, and the
// leak check at exit reports what that thread was about to free.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace qb::testing {

// True once no thread's name starts with prefix (names are cut at 15 bytes).
inline bool threads_gone(std::string_view prefix,
                         std::chrono::milliseconds within = std::chrono::seconds(20)) {
  auto none = [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name;
      std::getline(std::ifstream(it->path() / "comm"), name);
      if (name.starts_with(prefix)) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + within;
  while (!none()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qb::testing
