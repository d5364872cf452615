// The engine update status: marker names against the resolved wheels, else the daemon's
// version against them.
#include "engine_install/update_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/env.hpp"

using namespace qb::engine_install;
using qb::platform::ScopedEnv;
namespace fsys = std::filesystem;

namespace {

// Runs the update check against a marker file in a temporary data directory and two fake sources:
// a resolver that names the latest wheels or fails, and a daemon version that may be missing. The
// marker holds the two installed wheel names and decides when it can be read; without it the
// daemon's version is matched against the resolved names, and a match writes the marker. The
// resolver's URLs end in these two names, so a test can compare a marker with them directly.
const std::string kRuntime = "quillberg-0.3.1%2Bgabc123-py3-none-linux_x86_64.whl";
const std::string kKernel = "quillberg_kernel_cache-0.3.1.gabc123-py3-none-linux_x86_64.whl";

struct UpdateStatus : ::testing::Test {
  // Must stay declared before data, whose initializer reads it, since members are initialized in
  // declaration order. The process id keeps test processes running at the same time out of each
  // other's directory.
  fsys::path dir = fsys::temp_directory_path() / ("qb-update-" + std::to_string(::getpid()));
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  void SetUp() override { fsys::remove_all(dir); }
  void TearDown() override { fsys::remove_all(dir); }
  fsys::path marker() { return dir / "data" / "Quillberg" / "desktop-engine-wheels.txt"; }
  void write_marker(const std::string& text) {
    fsys::create_directories(marker().parent_path());
    std::ofstream(marker(), std::ios::binary) << text;
  }
  static UpdateCheckSources sources(bool online, std::optional<std::string> version,
                                    std::string kernel = kKernel) {
    UpdateCheckSources s;
    // Both lambdas capture by value because they are called after this function has returned and
    // its parameters are gone.
    s.resolve = [online, kernel]() -> std::expected<EngineWheels, std::string> {
      if (!online) return std::unexpected("could not reach the release server: offline");
      return EngineWheels{"https://h/d/" + kRuntime, "https://h/d/" + kernel};
    };
    s.engine_version = [version] { return version; };
    return s;
  }
};

}  // namespace

TEST_F(UpdateStatus, MarkerReading) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"blank line and spaces", "A\n\n  B  \nC\n", std::pair<std::string, std::string>{"A", "B"}},
      {"CR LF", "A\r\nB\r\n", std::pair<std::string, std::string>{"A", "B"}},
      {"one line", "A\n", std::nullopt},
      {"not UTF-8", "A\xFF\nB\n", std::nullopt},
  };
  // Blank lines are skipped, edges trimmed and only the first two names kept, so the C of the
  // first row is dropped. Fewer than two names, or a byte that is not UTF-8, gives no marker at
  // all.
  for (const auto& c : cases) {
    write_marker(c.text);
    EXPECT_EQ(read_wheels_marker(), c.want) << c.name;
  }
  fsys::remove(marker());
  EXPECT_FALSE(read_wheels_marker());
  ASSERT_TRUE(write_wheels_marker("r.whl", "k.whl"));
  std::ifstream in(marker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "r.whl\nk.whl\n");
}

// The runtime name must hold the whole version, with its plus sign plain or as %2B, and 0.3.1 must
// not match inside 0.3.10. The kernel name is checked only when the version has a plus part:
// +gabc123 needs .gabc123 there, while plain 0.3.1 accepts "anything". With two plus parts, the
// first is enough.
TEST(VersionMatch, Table) {
  struct Case {
    std::string v, runtime, kernel;
    bool match;
  };
  const Case cases[] = {
      {"0.3.1+gabc123", kRuntime, kKernel, true},
      {"0.3.1+gabc123", "quillberg-0.3.1+gabc123-py3.whl", kKernel, true},
      {"0.3.1+gabc123", kRuntime, "quillberg_kernel_cache-0.3.1.gdef456-py3.whl", false},
      {"0.3.1+gabc123", "quillberg-0.3.1%2bgabc123-py3.whl", kKernel, false},  // lower-case escape
      {"0.3.1", "quillberg-0.3.10-py3-none-linux_x86_64.whl", "", false},
      {"0.3.1", "quillberg-0.3.1-py3-none-linux_x86_64.whl", "anything", true},
      {"0.3.1+gabc+gdef", "quillberg-0.3.1+gabc+gdef-x.whl", "k-0.3.1.gabc-x.whl", true},
      {"0.3.1+g", "quillberg-0.3.1+g-x.whl", "k.g-x.whl", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_matches_wheels(c.v, c.runtime, c.kernel), c.match)
        << c.v << " " << c.runtime << " " << c.kernel;
}

TEST_F(UpdateStatus, MarkerComparedByteForByte) {
  write_marker(kRuntime + "\n\n  " + kKernel + "  \n");
  auto s = check_engine_update(sources(true, std::nullopt));
  EXPECT_TRUE(s.known);
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.installed, (std::vector<std::string>{kRuntime, kKernel}));
  EXPECT_EQ(s.latest, (std::vector<std::string>{kRuntime, kKernel}));

  write_marker("quillberg-0.3.0-py3-none-linux_x86_64.whl\n" + kKernel + "\n");
  s = check_engine_update(sources(true, "0.3.1+gabc123"));
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.update_available);  // the marker wins over the daemon's version
}

TEST_F(UpdateStatus, VersionDecidesWithoutMarkerAndAMatchWritesIt) {
  auto s = check_engine_update(sources(true, "0.3.1+gabc123"));
  EXPECT_TRUE(s.known);
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.installed, std::vector<std::string>{"0.3.1+gabc123"});
  EXPECT_EQ(read_wheels_marker(), (std::pair<std::string, std::string>{kRuntime, kKernel}));

  // The match above has just written the marker. Left in place, it would decide the next check
  // instead of the version, and the final expectation could not hold.
  fsys::remove(marker());
  s = check_engine_update(sources(
      true, "0.3.1+gabc123", "quillberg_kernel_cache-0.3.1.gdef456-py3-none-linux_x86_64.whl"));
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.update_available);
  EXPECT_FALSE(fsys::exists(marker()));
}

TEST_F(UpdateStatus, UnknownCases) {
  auto s = check_engine_update(sources(true, std::nullopt));
  EXPECT_FALSE(s.known);
  EXPECT_FALSE(s.update_available);
  EXPECT_TRUE(s.installed.empty());
  EXPECT_EQ(s.latest.size(), 2u);

  // With the resolver failing, the marker still fills the installed list, but there is nothing to
  // compare it with.
  write_marker("a.whl\nb.whl\n");
  s = check_engine_update(sources(false, "0.3.1"));
  EXPECT_FALSE(s.known);
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.installed, (std::vector<std::string>{"a.whl", "b.whl"}));
  EXPECT_TRUE(s.latest.empty());

  EXPECT_EQ(
      qb::dump_json(write_engine_update_status(s)),
      R"({"known":false,"update_available":false,"installed":["a.whl","b.whl"],"latest":[]})");
}
