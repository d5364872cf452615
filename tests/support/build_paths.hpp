#pragma once
// Paths of build outputs and source files, compiled in relative to the test program's own
// folder: the objects then hold no absolute path, so a clone in another folder compiles to the
// same objects and takes them from the compiler cache.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::testing {

inline std::string beside_program(std::string_view relative) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::filesystem::path dir =
      n > 0 ? std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path()
            : std::filesystem::current_path();
  return (dir / relative).lexically_normal().string();
}

}  // namespace qb::testing
