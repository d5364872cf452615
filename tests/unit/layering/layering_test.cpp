// The back end's floors, read from its sources: each src/<module> includes and links only the
// modules on the floors below its own, or one beside it that the table names (one way, and no
// circle of such pairs). desktop stands apart on common and platform, and only app, which wires
// everything, uses it. A folder of src/ the table does not place fails, so a new module gets a
// floor. Includes are resolved as the compiler does: quoted ones against the including file's
// folder first, then src/; angle-bracket ones against src/ (a system header otherwise).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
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

using Pairs = std::set<std::pair<std::string_view, std::string_view>>;

// A module may use one of its own floor only as named here, and never the other way round.
const Pairs kBeside = {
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
std::optional<std::string> wrong_dependency(std::string_view from, std::string_view to,
                                            const Pairs& beside = kBeside) {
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
  if (*b == *a && !beside.contains({from, to}))
    return std::string(from) + " sits beside " + std::string(to) +
           ", a pair the table does not name";
  return std::nullopt;
}

struct Use {
  int line;
  std::string name;    // the included path, or the linked target
  bool angle = false;  // #include <...>
};

// Every include of a source with a literal path (`#include "config/x.hpp"`, `#include <x/y.h>`).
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
    if (s.empty() || (s.front() != '"' && s.front() != '<')) continue;
    const bool angle = s.front() == '<';
    s.remove_prefix(1);
    const auto end = s.find(angle ? '>' : '"');
    if (end == std::string_view::npos || end == 0) continue;
    out.push_back({n, std::string(s.substr(0, end)), angle});
  }
  return out;
}

// The module of src/ an include of `file` reaches, or nothing (a system or library header).
// Quoted: the including file's folder first (where a path from "." or ".." always points), then
// src/; angle brackets: src/ only, when the file is there (`<net/if.h>` is the system's).
std::optional<std::string> module_reached(const fsys::path& src, const fsys::path& file,
                                          const Use& inc, const std::set<std::string>& modules) {
  const fsys::path written = inc.name;
  std::optional<fsys::path> at;
  if (!inc.angle) {
    const auto beside = (file.parent_path() / written).lexically_normal();
    const bool relative = inc.name.starts_with("./") || inc.name.starts_with("../");
    if (relative || fsys::exists(beside)) at = beside;
  }
  if (!at) {
    const auto under = (src / written).lexically_normal();
    if (!inc.angle || fsys::exists(under)) at = under;
  }
  if (!at) return std::nullopt;
  const auto rel = at->lexically_relative(src);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  const std::string first = rel.begin()->string();
  if (!modules.contains(first) || std::next(rel.begin()) == rel.end()) return std::nullopt;
  return first;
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

// Every circle of a graph, each once, rotated to begin at its least module.
std::vector<std::vector<std::string>> circles_of(
    const std::map<std::string, std::set<std::string>>& edges) {
  std::set<std::vector<std::string>> found;
  std::vector<std::string> path;
  std::function<void(const std::string&)> walk = [&](const std::string& at) {
    const auto it = edges.find(at);
    if (it == edges.end()) return;
    for (const auto& next : it->second) {
      // Only circles through the least module of the walk's start: each is found from there.
      if (next < path.front()) continue;
      if (next == path.front()) {
        found.insert(path);
        continue;
      }
      if (std::ranges::find(path, next) != path.end()) continue;
      path.push_back(next);
      walk(next);
      path.pop_back();
    }
  };
  for (const auto& [from, to] : edges) {
    path = {from};
    walk(from);
  }
  return {found.begin(), found.end()};
}

std::map<std::string, std::set<std::string>> graph_of(const Pairs& pairs) {
  std::map<std::string, std::set<std::string>> g;
  for (const auto& [from, to] : pairs) g[std::string(from)].insert(std::string(to));
  return g;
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

// Every wrong include and link under `src` (a tree laid out as src/), every folder of it the
// table does not place or that defines no static library, each as "src/<file>:<line> ...", and
// every circle of modules on one floor that use each other.
std::vector<std::string> layering_faults(const fsys::path& src, const Pairs& beside = kBeside) {
  std::vector<std::string> faults;
  std::set<std::string> modules;
  for (const auto& e : fsys::directory_iterator(src))
    if (e.is_directory()) modules.insert(e.path().filename().string());
  const auto shown = [&](const fsys::path& p) {
    return (src.filename() / fsys::relative(p, src)).string();
  };
  // Uses between modules of one floor, with the first place each is seen.
  std::map<std::string, std::set<std::string>> same_floor;
  std::map<std::pair<std::string, std::string>, std::string> first_seen;
  const auto note = [&](const std::string& from, const std::string& to, const std::string& where) {
    const auto a = floor_of(from), b = floor_of(to);
    if (from == to || !a || !b || *a != *b || *a == kApart) return;
    same_floor[from].insert(to);
    first_seen.try_emplace({from, to}, where);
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
              } else {
                if (auto why = wrong_dependency(m, it->second, beside))
                  faults.push_back(where + ": " + *why);
                note(m, it->second, where);
              }
            }
          }
        }
        continue;
      }
      for (const auto& inc : includes_of(read_file(f))) {
        const auto to = module_reached(src, f, inc, modules);
        if (!to) continue;  // a system or library header
        const std::string where = shown(f) + ":" + std::to_string(inc.line) + " includes " +
                                  (inc.angle ? "<" + inc.name + ">" : inc.name);
        if (auto why = wrong_dependency(m, *to, beside)) faults.push_back(where + ": " + *why);
        note(m, *to, where);
      }
    }
  }
  for (const auto& circle : circles_of(same_floor)) {
    std::string names, places;
    for (std::size_t k = 0; k < circle.size(); ++k) {
      const auto& next = circle[(k + 1) % circle.size()];
      names += circle[k] + " -> ";
      places += (k ? "; " : "") + first_seen.at({circle[k], next});
    }
    faults.push_back("circle of modules on one floor: " + names + circle.front() + " (" + places +
                     ")");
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

TEST(FloorsReading, IncludesOfEveryForm) {
  const auto got = includes_of(
      "#include \"config/a.hpp\"\n"
      "  #  include \"fs/b.hpp\"\n"
      "#include <net/if.h>\n"
      "// #include \"app/run.hpp\"\n"
      "#include \"local.hpp\"\n"
      "#include \"desktop/gtk/tray.hpp\"  // the tray\n"
      "#include <models/scan.hpp>\n"
      "#include \"../fit/footprint.hpp\"\n"
      "#include FT_FREETYPE_H\n"
      "#include_next <limits.h>\n"
      "#include <>\n");
  std::vector<std::tuple<int, std::string, bool>> lines;
  for (const auto& u : got) lines.emplace_back(u.line, u.name, u.angle);
  const std::vector<std::tuple<int, std::string, bool>> want = {
      {1, "config/a.hpp", false},
      {2, "fs/b.hpp", false},
      {3, "net/if.h", true},
      {5, "local.hpp", false},
      {6, "desktop/gtk/tray.hpp", false},
      {7, "models/scan.hpp", true},
      {8, "../fit/footprint.hpp", false},
  };
  EXPECT_EQ(lines, want);
}

// A throwaway tree laid out as src/, removed with the value.
struct Tree {
  Tree() {
    std::string tmpl = (fsys::temp_directory_path() / "qb-layering-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    src = root / "src";
  }
  ~Tree() { fsys::remove_all(root); }
  void write(const fsys::path& rel, std::string_view text) const {
    fsys::create_directories((src / rel).parent_path());
    std::ofstream(src / rel) << text;
  }
  fsys::path root, src;
};

TEST(FloorsReading, ResolvesIncludesAsTheCompilerDoes) {
  Tree t;
  for (const char* f : {"models/scan.hpp", "models/sub/a.cpp", "fit/footprint.hpp",
                        "net/network.hpp", "desktop/a.cpp", "desktop/gtk/tray.hpp"})
    t.write(f, "");
  const std::set<std::string> modules = {"models", "fit", "net", "desktop"};
  struct Row {
    const char* file;
    const char* include;
    bool angle;
    std::optional<std::string> module;
  };
  const Row rows[] = {
      {"models/a.cpp", "fit/footprint.hpp", false, "fit"},
      // A quoted path of src/ names its module even where the file is not (yet) there.
      {"models/a.cpp", "fit/missing.hpp", false, "fit"},
      {"models/a.cpp", "fit/footprint.hpp", true, "fit"},
      {"models/a.cpp", "net/network.hpp", true, "net"},
      // No such file under src/: the system's header.
      {"models/a.cpp", "net/if.h", true, std::nullopt},
      {"models/a.cpp", "../fit/footprint.hpp", false, "fit"},
      {"models/a.cpp", "../fit/missing.hpp", false, "fit"},
      {"models/sub/a.cpp", "../../net/network.hpp", false, "net"},
      {"models/sub/a.cpp", "../scan.hpp", false, "models"},
      {"models/a.cpp", "./scan.hpp", false, "models"},
      {"models/a.cpp", "scan.hpp", false, "models"},
      // The including file's folder first: desktop's own gtk/, not a module gtk.
      {"desktop/a.cpp", "gtk/tray.hpp", false, "desktop"},
      {"models/a.cpp", "../../outside.hpp", false, std::nullopt},
      {"models/a.cpp", "local.hpp", false, std::nullopt},
      {"models/a.cpp", "fit", true, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(module_reached(t.src, t.src / r.file, Use{1, r.include, r.angle}, modules), r.module)
        << r.file << " includes " << (r.angle ? "<" : "\"") << r.include;
  }
}

TEST(FloorsReading, FindsEveryCircleOnce) {
  struct Row {
    Pairs pairs;
    std::vector<std::vector<std::string>> circles;
  };
  const Row rows[] = {
      {{}, {}},
      {{{"a", "b"}}, {}},
      {{{"a", "b"}, {"b", "c"}, {"a", "c"}}, {}},
      {{{"a", "b"}, {"b", "a"}}, {{"a", "b"}}},
      {{{"b", "c"}, {"c", "a"}, {"a", "b"}, {"c", "d"}}, {{"a", "b", "c"}}},
      {{{"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "b"}}, {{"a", "b"}, {"b", "c"}}},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "b"}}, {{"a", "b", "c"}, {"b", "c"}}},
  };
  for (const auto& r : rows) {
    std::string shown;
    for (const auto& [f, t] : r.pairs) shown += std::string(f) + ">" + std::string(t) + " ";
    EXPECT_EQ(circles_of(graph_of(r.pairs)), r.circles) << shown;
  }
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
  Tree t;
  t.write("common/CMakeLists.txt", "add_library(qb_common STATIC a.cpp)\n");
  t.write(
      "config/CMakeLists.txt",
      "add_library(qb_config STATIC a.cpp)\ntarget_link_libraries(qb_config PUBLIC qb_common)\n");
  t.write("config/a.cpp", "#include \"config/a.hpp\"\n#include \"common/json.hpp\"\n");
  t.write("desktop/CMakeLists.txt",
          "add_library(qb_desktop_core STATIC a.cpp)\n"
          "target_link_libraries(qb_desktop_core PUBLIC qb_common\n  qb_config qb_http_face)\n");
  t.write("desktop/gtk/CMakeLists.txt", "add_library(qb_desktop_gtk STATIC b.cpp)\n");
  t.write("desktop/a.cpp",
          "#include \"common/json.hpp\"\n\n#include \"config/atomic_write.hpp\"\n");
  t.write("desktop/gtk/b.cpp", "#include \"desktop/a.hpp\"\n#include <gtk/gtk.h>\n");
  t.write("common/a.hpp",
          "#pragma once\n#include \"config/a.hpp\"\n#include \"nlohmann/json.hpp\"\n");
  t.write("widgets/w.cpp", "#include \"common/json.hpp\"\n");
  // Three modules of one floor in a circle, through an angle-bracket and a relative include.
  t.write("models/CMakeLists.txt", "add_library(qb_models STATIC a.cpp)\n");
  t.write("models/a.cpp", "#include <fit/x.hpp>\n");
  t.write("models/a.hpp", "#pragma once\n");
  t.write("fit/CMakeLists.txt", "add_library(qb_fit STATIC x.cpp)\n");
  t.write("fit/x.hpp", "#pragma once\n#include \"../hardware/h.hpp\"\n");
  t.write("hardware/CMakeLists.txt", "add_library(qb_hardware STATIC h.cpp)\n");
  t.write("hardware/h.hpp", "#include <models/a.hpp>\n#include <net/if.h>\n");
  const std::string circle =
      "circle of modules on one floor: fit -> hardware -> models -> fit (src/fit/x.hpp:2 "
      "includes ../hardware/h.hpp; src/hardware/h.hpp:1 includes <models/a.hpp>; "
      "src/models/a.cpp:1 includes <fit/x.hpp>)";

  const std::vector<std::string> want = {
      "src/widgets has no floor in the table",
      "src/widgets defines no static library",
      "src/common/a.hpp:2 includes config/a.hpp: common sits below config",
      "src/desktop/CMakeLists.txt:3 links qb_config: desktop depends only on common and platform",
      "src/desktop/CMakeLists.txt:3 links qb_http_face: no module of src/ defines it",
      "src/desktop/a.cpp:3 includes config/atomic_write.hpp: desktop depends only on common and "
      "platform",
      "src/fit/x.hpp:2 includes ../hardware/h.hpp: fit sits beside hardware, a pair the table "
      "does not name",
      "src/hardware/h.hpp:1 includes <models/a.hpp>: hardware sits beside models, a pair the "
      "table does not name",
      circle,
  };
  EXPECT_EQ(layering_faults(t.src), want);
  // A table naming every pair of the circle lets each use through, not the circle.
  const Pairs circular = {{"models", "fit"}, {"fit", "hardware"}, {"hardware", "models"}};
  const auto faults = layering_faults(t.src, circular);
  EXPECT_EQ(std::ranges::count(faults, circle), 1);
  EXPECT_EQ(faults.size(), want.size() - 2) << lines(faults);
}

// A pair beside that ran both ways, or across floors, would let a circle or a climb through.
TEST(Floors, PairsBesideRunOneWayOnOneFloor) {
  for (const auto& [from, to] : kBeside) {
    EXPECT_FALSE(kBeside.contains({to, from})) << from << " and " << to;
    EXPECT_EQ(floor_of(from), floor_of(to)) << from << " and " << to;
  }
}

TEST(Floors, PairsBesideMakeNoCircle) {
  EXPECT_EQ(circles_of(graph_of(kBeside)), std::vector<std::vector<std::string>>{});
}

TEST(Floors, HoldInEverySourceOfSrc) {
  const auto faults = layering_faults(fsys::path(QB_SOURCE_DIR) / "src");
  EXPECT_TRUE(faults.empty()) << lines(faults);
}

}  // namespace
