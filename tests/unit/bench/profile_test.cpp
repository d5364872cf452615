// Profile documents: normalisation, progress records, and the pick among profile files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "bench/bench.hpp"
#include "platform/env.hpp"

namespace {

using namespace qb::bench;
using qb::SortedJson;
namespace fsys = std::filesystem;

SortedJson J(const char* text) {
  return SortedJson::parse(text);
}

TEST(BenchProfile, Normalised) {
  // Each document is parsed and written out again, and the whole text is compared, so field order
  // and defaults are fixed too. A value of the wrong type counts as absent: the bandwidth "x"
  // becomes 0.0, the threshold "3" becomes 2.0, and a gpu given as a string leaves the name empty
  // and the uuid null.
  struct Case {
    const char* name;
    const char* doc;
    const char* expected;
  } cases[] = {
      {"not an object", "[1,2]",
       R"({"host":"","gpu":"","uuid":null,"timestamp":null,"cpuStreamGbs":0.0,)"
       R"("pcieH2dGbs":0.0,"pcieD2hGbs":0.0,"threshold":2.0,"recs":[]})"},
      {"full document",
       R"({"host":"box","gpu":{"name":"RTX","uuid":"GPU-1"},"timestamp":"2026-01-01T00:00:00Z",
          "ceilings":{"cpu_stream_read_gbs":61,"pcie_linear_h2d_gbs":25.5,"pcie_linear_d2h_gbs":"x"},
          "threshold":1.5,
          "dtype_kernels":{"fp8":{"cpu_moe_gbs":41.2,"pcie_gather_gbs":24,"ratio":1.7,
                                  "recommended":"gpu"},"bf16":{"cpu_moe_gbs":38}},
          "workloads":{"prefill":{"kernels":{"nvfp4":7}},"decode":{"kernels":{"bf16":{"ratio":3}}},
                       "bad":5}})",
       R"({"host":"box","gpu":"RTX","uuid":"GPU-1","timestamp":"2026-01-01T00:00:00Z",)"
       R"("cpuStreamGbs":61.0,"pcieH2dGbs":25.5,"pcieD2hGbs":0.0,"threshold":1.5,"recs":[)"
       R"({"model":"dtype","format":"bf16","cpuGbs":38.0,"pcieGbs":null,"ratio":null,)"
       R"("backend":"offload"},)"
       R"({"model":"dtype","format":"fp8","cpuGbs":41.2,"pcieGbs":24.0,"ratio":1.7,)"
       R"("backend":"gpu"},)"
       R"({"model":"decode","format":"bf16","cpuGbs":null,"pcieGbs":null,"ratio":3.0,)"
       R"("backend":"offload"},)"
       R"({"model":"prefill","format":"nvfp4","cpuGbs":null,"pcieGbs":null,"ratio":null,)"
       R"("backend":"offload"}]})"},
      {"gpu as a string", R"({"gpu":"RTX","threshold":"3"})",
       R"({"host":"","gpu":"","uuid":null,"timestamp":null,"cpuStreamGbs":0.0,)"
       R"("pcieH2dGbs":0.0,"pcieD2hGbs":0.0,"threshold":2.0,"recs":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the full document the dtype kernels come before the workloads, and both are sorted by
    // name: bf16 precedes fp8 although the input has them the other way round. The workload "bad",
    // being a number, adds no entry. A number missing from an entry is null, not 0.0 as at the top
    // level, and the backend is "offload" unless a recommendation is given, even with a ratio of
    // 3.
    EXPECT_EQ(qb::dump_json(to_json(parse_bench_profile(J(c.doc)))), c.expected);
  }
}

TEST(BenchProgress, Records) {
  EXPECT_EQ(qb::dump_json(to_json(*read_bench_progress(J(R"({"done":1,"total":4,"label":"a"})")))),
            R"({"done":1,"total":4,"label":"a"})");
  // The array form holds done, total and label by position.
  EXPECT_EQ(read_bench_progress(J(R"([2,4,"b"])"))->label, "b");
  // One broken rule each: no label, a negative count, a fraction, an array that is too short, a
  // bare string, and a label that is not a string.
  for (const char* bad :
       {R"({"done":1,"total":4})", R"({"done":-1,"total":4,"label":"a"})",
        R"({"done":1.5,"total":4,"label":"a"})", R"([1,2])", R"("x")", R"([1,2,3])"})
    EXPECT_FALSE(read_bench_progress(J(bad))) << bad;
}

// A line is the upper-case tag, a space, two counts and the label, with exactly one space between
// the parts. All that follows the space after the total belongs to the label, so a second space
// there is kept and an empty label is valid, but a missing space is not. A plus sign needs digits
// after it, and 18446744073709551616, which is 2^64, is refused rather than wrapped.
TEST(BenchProgress, Lines) {
  struct Case {
    std::string_view line;
    std::optional<BenchProgress> want;
  } cases[] = {
      {"QBBENCH 3 12 bf16 cpu moe", BenchProgress{3, 12, "bf16 cpu moe"}},
      {"QBBENCH +1 2 z", BenchProgress{1, 2, "z"}},
      {"QBBENCH 1 2 ", BenchProgress{1, 2, ""}},
      {"QBBENCH 1 2  two  spaces", BenchProgress{1, 2, " two  spaces"}},
      {"QBBENCH 1 2", std::nullopt},
      {"QBBENCH x 2 y", std::nullopt},
      {"QBBENCH + 2 y", std::nullopt},
      {"QBBENCH  1 2 y", std::nullopt},
      {"QBBENCH 18446744073709551616 2 y", std::nullopt},
      {"qbbench 1 2 y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_progress_line(c.line);
    // Once both sides agree, got holding a value means that want holds one too, so both can be
    // read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->done, c.want->done);
      EXPECT_EQ(got->total, c.want->total);
      EXPECT_EQ(got->label, c.want->label);
    }
  }
}

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("qb-bench-files-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    // The guard is built here because the folder's path is known only now. It restores the
    // variable when the fixture is destroyed, after TearDown.
    env_.emplace("XDG_CACHE_HOME", dir_.string());
  }
  void TearDown() override { fsys::remove_all(dir_); }
  // Writes a file below the cache folder and dates it age_s seconds back, so which file is newest
  // depends on the given ages and not on the order or speed of the writes.
  void write(const std::string& rel, const std::string& text, int age_s = 0) {
    auto p = dir_ / "quillberg" / rel;
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fsys::last_write_time(p, fsys::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  // The name goes in unescaped, so it must not contain quotes or backslashes.
  static std::string host_of(const std::string& h) { return R"({"host":")" + h + R"("})"; }
  fsys::path dir_;
  std::optional<qb::platform::ScopedEnv> env_;
};

TEST_F(ProfileFiles, NewestJsonWinsThenTheOldSingleFile) {
  EXPECT_EQ(bench_cache_dir(), dir_ / "quillberg");
  // A cache folder that does not exist yet is a success without a profile.
  auto r = load_latest_bench_profile();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // nothing yet

  write("benchbw.json", host_of("legacy"));
  EXPECT_EQ((*load_latest_bench_profile())->host, "legacy");

  // benchbw.json was written with age 0 and so is younger than both of these, yet it must lose:
  // any candidate in the folder beats the single file.
  write("benchbw/old.json", host_of("old"), 100);
  write("benchbw/new.json", host_of("new"), 10);
  write("benchbw/newer.JSON", host_of("upper"), 1);
  write("benchbw/.json", host_of("hidden"), 1);
  write("benchbw/newest.json.tmp", host_of("tmp"), 1);
  // The three files aged 1 s are younger but do not count: the extension is matched in lower case
  // only, ".json" is a bare name with no extension, and the last one ends in ".tmp". That leaves
  // new.json at 10 s against old.json at 100 s.
  EXPECT_EQ((*load_latest_bench_profile())->host, "new");

  // The newest file is picked before it is parsed, so a broken one gives an error and the load
  // does not fall back to new.json.
  write("benchbw/zz.json", "{not json", 0);
  auto bad = load_latest_bench_profile();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("benchbw.json is not valid JSON: ")) << bad.error();
}

TEST_F(ProfileFiles, UnreadablePickAndCacheDirRules) {
  write("benchbw/a.json", host_of("a"));
  // TearDown can still delete the file, since removal depends on the folder's permissions and not
  // on the file's.
  fsys::permissions(dir_ / "quillberg/benchbw/a.json", fsys::perms::none);
  // Root reads files whatever their permission bits say, so the error can be expected only for
  // other users.
  if (::geteuid() != 0) {
    auto r = load_latest_bench_profile();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not read " +
                                      (dir_ / "quillberg/benchbw/a.json").string() + ": "))
        << r.error();
  }
  qb::platform::ScopedEnv empty("XDG_CACHE_HOME", "");
  qb::platform::ScopedEnv home("HOME", "/home/someone");
  // The two guards above shadow the fixture's setting until the test ends, and the folder is now
  // built from HOME.
  EXPECT_EQ(bench_cache_dir(), fsys::path("/home/someone/.cache/quillberg"));
}

}  // namespace
