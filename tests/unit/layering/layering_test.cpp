// The back end's floors, read from its sources: each src/<module> includes and links only the
// modules on the floors below its own, or one beside it that the table names (one way, so no
// circle). desktop stands apart on common and platform, and only app, which wires everything,
// uses it. A folder of src/ the table does not place fails, so a new module gets a floor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_paths.hpp"

namespace {
namespace fsys = std::filesystem;

// The design's arrows, lowest floor first. desktop stands apart, on common and platform.
const std::vector<std::vector<std::string_view>> kFloors = {
    {"common"},
    {"platform"},
    {"config", "fs"},
    {"models", "fit", "hardware", "bench", "net"},
    {"daemon", "engine", "convert", "download"},
    {"engine_install", "updater", "apps"},
    {"app"},
};
constexpr int kApart = -1;

std::optional<int> floor_of(std::string_view module) {
  if (module == "desktop") return kApart;
  for (std::size_t i = 0; i < kFloors.size(); ++i)
    if (std::ranges::find(kFloors[i], module) != kFloors[i].end()) return static_cast<int>(i);
  return std::nullopt;
}

// A module may use one of its own floor only as named here, and never the other way round.
const std::set<std::pair<std::string_view, std::string_view>> kBeside = {
    // the models folder and the qb tool's record come from the settings and the config folder
    {"fs", "config"},
    // a scanned model carries its footprint estimate; its files are read by fit's reader
    {"models", "fit"},
    // the engine operations run over the daemon's client
    {"engine", "daemon"},
    // a conversion is a checkpoint job of the daemon, started through the engine runtime; it
    // reads the engine's log stream and warms the converted model's kernels up
    {"convert", "daemon"},
    {"convert", "engine"},
};

// Why module `from` may not include or link module `to`, or nothing when it may.
std::optional<std::string> wrong_dependency(std::string_view from, std::string_view to) {
  if (from == to) return std::nullopt;
  const auto a = floor_of(from);
  const auto b = floor_of(to);
  if (!a) return std::string(from) + " has no floor in the table";
  if (!b) return std::string(to) + " has no floor in the table";
  if (*a == kApart) {
    if (to == "common" || to == "platform") return std::nullopt;
    return "desktop depends only on common and platform";
  }
  if (*b == kApart) {
    if (from == "app") return std::nullopt;
    return "only app uses desktop (a module takes an EventSink instead)";
  }
  if (*b > *a) return std::string(from) + " sits below " + std::string(to);
  if (*b == *a && !kBeside.contains({from, to}))
    return std::string(from) + " sits beside " + std::string(to) +
           ", a pair the table does not name";
  return std::nullopt;
}

struct Use {
  int line;
  std::string name;  // the included path, or the linked target
};

// The quoted includes of a source whose path has a folder (`#include "config/x.hpp"`).
std::vector<Use> includes_of(std::string_view source) {
  std::vector<Use> out;
  std::istringstream in{std::string(source)};
  std::string l;
  for (int n = 1; std::getline(in, l); ++n) {
    std::string_view s = l;
    auto skip_space = [&] {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    skip_space();
    if (!s.starts_with('#')) continue;
    s.remove_prefix(1);
    skip_space();
    if (!s.starts_with("include")) continue;
    s.remove_prefix(7);
    skip_space();
    if (!s.starts_with('"')) continue;
    s.remove_prefix(1);
    const auto end = s.find('"');
    if (end == std::string_view::npos) continue;
    const std::string_view path = s.substr(0, end);
    if (path.find('/') != std::string_view::npos) out.push_back({n, std::string(path)});
  }
  return out;
}

struct Call {
  std::string command;
  std::vector<Use> args;  // each argument with the line it is on
};

// The commands of a CMake file with their arguments, comments left out.
std::vector<Call> cmake_calls(std::string_view text) {
  std::vector<Call> out;
  int line = 1;
  std::size_t i = 0;
  auto skip_comment = [&] {
    while (i < text.size() && text[i] != '\n') ++i;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '#') {
      skip_comment();
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        ++j;
      Call call{std::string(text.substr(i, j - i)), {}};
      i = j;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != '(') continue;
      ++i;
      int depth = 1;
      std::string arg;
      int arg_line = line;
      auto flush = [&] {
        if (!arg.empty()) call.args.push_back({arg_line, arg});
        arg.clear();
      };
      bool quoted = false;
      while (i < text.size() && depth > 0) {
        const char d = text[i];
        if (quoted) {
          const std::size_t n = d == '\\' && i + 1 < text.size() ? 2 : 1;  // an escape stays in
          for (std::size_t k = 0; k < n; ++k) {
            if (text[i] == '\n') ++line;
            arg += text[i++];
          }
          if (n == 1 && d == '"') quoted = false;
          continue;
        }
        if (d == '#') {
          flush();
          skip_comment();
          continue;
        }
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) {
          ++i;
          break;
        }
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r') {
          flush();
          if (d == '\n') ++line;
          ++i;
          continue;
        }
        if (arg.empty()) arg_line = line;
        if (d == '"') quoted = true;
        arg += d;
        ++i;
      }
      flush();
      out.push_back(std::move(call));
    } else {
      ++i;
    }
  }
  return out;
}

// The project's targets an argument names (`qb_config`, also inside a generator expression).
std::vector<std::string> targets_in(std::string_view arg) {
  std::vector<std::string> out;
  if (arg.find("${") != std::string_view::npos) return out;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = arg.find("qb_"); i != std::string_view::npos; i = arg.find("qb_", i + 1)) {
    if (i > 0 && word(arg[i - 1])) continue;
    std::size_t j = i;
    while (j < arg.size() && word(arg[j])) ++j;
    out.emplace_back(arg.substr(i, j - i));
  }
  return out;
}

std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fsys::path> files_under(const fsys::path& dir) {
  std::vector<fsys::path> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every wrong include and link under `src` (a tree laid out as src/), and every folder of it the
// table does not place or that defines no static library; each as "src/<file>:<line> ...".
std::vector<std::string> layering_faults(const fsys::path& src) {
  std::vector<std::string> faults;
  std::set<std::string> modules;
  for (const auto& e : fsys::directory_iterator(src))
    if (e.is_directory()) modules.insert(e.path().filename().string());
  const auto shown = [&](const fsys::path& p) {
    return (src.filename() / fsys::relative(p, src)).string();
  };

  // The library targets each module's CMake files define.
  std::map<std::string, std::string> owner;  // target -> module
  std::map<std::string, std::vector<Call>> calls;
  for (const auto& m : modules) {
    bool static_library = false;
    for (const auto& f : files_under(src / m)) {
      if (f.filename() != "CMakeLists.txt") continue;
      auto& c = calls[f.string()] = cmake_calls(read_file(f));
      for (const auto& call : c) {
        if (call.command != "add_library" || call.args.empty()) continue;
        owner[call.args[0].name] = m;
        for (const auto& a : call.args) static_library = static_library || a.name == "STATIC";
      }
    }
    if (!floor_of(m)) faults.push_back(shown(src / m) + " has no floor in the table");
    if (!static_library) faults.push_back(shown(src / m) + " defines no static library");
  }

  for (const auto& m : modules) {
    if (!floor_of(m)) continue;  // named once above
    for (const auto& f : files_under(src / m)) {
      if (f.filename() == "CMakeLists.txt") {
        for (const auto& call : calls[f.string()]) {
          if (call.command != "target_link_libraries") continue;
          for (std::size_t k = 1; k < call.args.size(); ++k) {
            for (const auto& t : targets_in(call.args[k].name)) {
              const auto where = shown(f) + ":" + std::to_string(call.args[k].line) + " links " + t;
              const auto it = owner.find(t);
              if (it == owner.end()) {
                faults.push_back(where + ": no module of src/ defines it");
              } else if (auto why = wrong_dependency(m, it->second)) {
                faults.push_back(where + ": " + *why);
              }
            }
          }
        }
        continue;
      }
      for (const auto& inc : includes_of(read_file(f))) {
        const std::string to = inc.name.substr(0, inc.name.find('/'));
        if (!modules.contains(to)) continue;  // a library's own folder, not one of src/
        if (auto why = wrong_dependency(m, to))
          faults.push_back(shown(f) + ":" + std::to_string(inc.line) + " includes " + inc.name +
                           ": " + *why);
      }
    }
  }
  return faults;
}

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

struct DependencyCase {
  const char* from;
  const char* to;
  std::optional<std::string> why;
};

class WrongDependency : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(WrongDependency, SaysWhy) {
  const auto& c = GetParam();
  EXPECT_EQ(wrong_dependency(c.from, c.to), c.why) << c.from << " -> " << c.to;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongDependency,
    ::testing::Values(
        DependencyCase{"engine", "engine", std::nullopt},
        DependencyCase{"platform", "common", std::nullopt},
        DependencyCase{"fit", "platform", std::nullopt},
        DependencyCase{"engine_install", "engine", std::nullopt},
        DependencyCase{"app", "updater", std::nullopt},
        DependencyCase{"common", "platform", "common sits below platform"},
        DependencyCase{"net", "download", "net sits below download"},
        DependencyCase{"apps", "app", "apps sits below app"},
        DependencyCase{"daemon", "engine_install", "daemon sits below engine_install"},
        // Beside: only the named pairs, and only their way.
        DependencyCase{"fs", "config", std::nullopt},
        DependencyCase{"config", "fs", "config sits beside fs, a pair the table does not name"},
        DependencyCase{"engine", "daemon", std::nullopt},
        DependencyCase{"daemon", "engine",
                       "daemon sits beside engine, a pair the table does not name"},
        DependencyCase{"convert", "engine", std::nullopt},
        DependencyCase{"download", "convert",
                       "download sits beside convert, a pair the table does not name"},
        DependencyCase{"hardware", "fit",
                       "hardware sits beside fit, a pair the table does not name"},
        // desktop stands apart.
        DependencyCase{"desktop", "common", std::nullopt},
        DependencyCase{"desktop", "platform", std::nullopt},
        DependencyCase{"desktop", "config", "desktop depends only on common and platform"},
        DependencyCase{"desktop", "app", "desktop depends only on common and platform"},
        DependencyCase{"app", "desktop", std::nullopt},
        DependencyCase{"engine", "desktop",
                       "only app uses desktop (a module takes an EventSink instead)"},
        DependencyCase{"config", "desktop",
                       "only app uses desktop (a module takes an EventSink instead)"},
        DependencyCase{"widgets", "common", "widgets has no floor in the table"},
        DependencyCase{"app", "widgets", "widgets has no floor in the table"}),
    [](const auto& info) { return std::string(info.param.from) + "_uses_" + info.param.to; });

TEST(FloorsReading, QuotedIncludesWithAFolder) {
  const auto got = includes_of(
      "#include \"config/a.hpp\"\n"
      "  #  include \"fs/b.hpp\"\n"
      "#include <net/if.h>\n"
      "// #include \"app/run.hpp\"\n"
      "#include \"local.hpp\"\n"
      "#include \"desktop/gtk/tray.hpp\"  // the tray\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, 1);
  EXPECT_EQ(got[0].name, "config/a.hpp");
  EXPECT_EQ(got[1].line, 2);
  EXPECT_EQ(got[1].name, "fs/b.hpp");
  EXPECT_EQ(got[2].line, 6);
  EXPECT_EQ(got[2].name, "desktop/gtk/tray.hpp");
}

TEST(FloorsReading, LinkedTargetsWithTheirLines) {
  const auto calls = cmake_calls(
      "# target_link_libraries(qb_x PUBLIC qb_app)\n"
      "add_library(qb_x STATIC a.cpp)\n"
      "target_link_libraries(qb_x PUBLIC qb_common  # qb_updater is not linked\n"
      "                      PkgConfig::GTK ${CMAKE_DL_LIBS} \"$<LINK_ONLY:qb_net>\"\n"
      "  qb_config \"a\\\"b\nqb_fs\")\n"
      "target_link_libraries(qb_x PRIVATE qb_fit)\n");
  std::vector<std::pair<int, std::string>> linked;
  for (const auto& c : calls) {
    if (c.command != "target_link_libraries") continue;
    for (std::size_t k = 1; k < c.args.size(); ++k)
      for (const auto& t : targets_in(c.args[k].name)) linked.emplace_back(c.args[k].line, t);
  }
  const std::vector<std::pair<int, std::string>> want = {
      {3, "qb_common"}, {4, "qb_net"}, {5, "qb_config"}, {5, "qb_fs"}, {7, "qb_fit"}};
  EXPECT_EQ(linked, want);
}

// A small tree with each kind of fault: the scan names the file, the line and the reason.
TEST(FloorsReading, NamesEveryFaultOfATree) {
  std::string tmpl = (fsys::temp_directory_path() / "qb-layering-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path root = tmpl;
  const fsys::path src = root / "src";
  auto write = [&](const fsys::path& rel, std::string_view text) {
    fsys::create_directories((src / rel).parent_path());
    std::ofstream(src / rel) << text;
  };
  write("common/CMakeLists.txt", "add_library(qb_common STATIC a.cpp)\n");
  write("config/CMakeLists.txt",
        "add_library(qb_config STATIC a.cpp)\ntarget_link_libraries(qb_config PUBLIC qb_common)\n");
  write("config/a.cpp", "#include \"config/a.hpp\"\n#include \"common/json.hpp\"\n");
  write("desktop/CMakeLists.txt",
        "add_library(qb_desktop_core STATIC a.cpp)\n"
        "target_link_libraries(qb_desktop_core PUBLIC qb_common\n  qb_config qb_http_face)\n");
  write("desktop/gtk/CMakeLists.txt", "add_library(qb_desktop_gtk STATIC b.cpp)\n");
  write("desktop/a.cpp", "#include \"common/json.hpp\"\n\n#include \"config/atomic_write.hpp\"\n");
  write("desktop/gtk/b.cpp", "#include \"desktop/a.hpp\"\n#include <gtk/gtk.h>\n");
  write("common/a.hpp",
        "#pragma once\n#include \"config/a.hpp\"\n#include \"nlohmann/json.hpp\"\n");
  write("widgets/w.cpp", "#include \"common/json.hpp\"\n");

  const std::vector<std::string> want = {
      "src/widgets has no floor in the table",
      "src/widgets defines no static library",
      "src/common/a.hpp:2 includes config/a.hpp: common sits below config",
      "src/desktop/CMakeLists.txt:3 links qb_config: desktop depends only on common and platform",
      "src/desktop/CMakeLists.txt:3 links qb_http_face: no module of src/ defines it",
      "src/desktop/a.cpp:3 includes config/atomic_write.hpp: desktop depends only on common and "
      "platform",
  };
  EXPECT_EQ(layering_faults(src), want);
  fsys::remove_all(root);
}

// A pair beside that ran both ways, or across floors, would let a circle or a climb through.
TEST(Floors, PairsBesideRunOneWayOnOneFloor) {
  for (const auto& [from, to] : kBeside) {
    EXPECT_FALSE(kBeside.contains({to, from})) << from << " and " << to;
    EXPECT_EQ(floor_of(from), floor_of(to)) << from << " and " << to;
  }
}

TEST(Floors, HoldInEverySourceOfSrc) {
  const auto faults = layering_faults(fsys::path(QB_SOURCE_DIR) / "src");
  EXPECT_TRUE(faults.empty()) << lines(faults);
}

}  // namespace
