// A scan through the cache gives the cold scan's list whatever changed in between, and reads
// only what changed.
#include "models/scan_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fixtures.hpp"
#include "models/scan.hpp"

namespace qb::models {
namespace {

using qb::testing::make_sparse;
using qb::testing::symlink_to;
using qb::testing::TempDir;
using qb::testing::write_safetensors;
using qb::testing::write_text;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The caches and wait_settled use the same value. A cache with a longer settle time than the wait
// would still find the files fresh and keep nothing.
constexpr auto kSettle = 30ms;

// The length depends only on the number of digits: contexts 4096 and 8192 give texts of equal
// size, which the same-size rewrite below needs.
std::string config(int layers, int ctx) {
  return R"({"architectures":["LlamaForCausalLM"],"model_type":"llama","max_position_embeddings":)" +
         std::to_string(ctx) + R"(,"num_hidden_layers":)" + std::to_string(layers) +
         R"(,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})";
}

// A header with one tensor. The end offset is twice the element count because BF16 and F16 take
// two bytes per element; another dtype would need another factor.
std::string shard(int layer, const char* dtype, std::uint64_t elements) {
  std::uint64_t bytes = elements * 2;
  return R"({"model.layers.)" + std::to_string(layer) + R"(.mlp.up_proj.weight":{"dtype":")" +
         dtype + R"(","shape":[)" + std::to_string(elements) + R"(],"data_offsets":[0,)" +
         std::to_string(bytes) + "]}}";
}

std::string qbw(const char* quant) {
  return std::string(R"({"quant_format":")") + quant +
         R"(","tensors":[{"name":"a","dtype":"U8","shape":[1000000000]}]})";
}

// Two safetensors models (one of two shards), a qbw folder, a gguf folder, a gguf file and an
// imported folder.
void make_library(const stdfs::path& m, const stdfs::path& outside) {
  write_text(m / "st" / "config.json", config(2, 4096));
  write_safetensors(m / "st" / "model-00001-of-00002.safetensors", shard(0, "BF16", 1000000000));
  write_safetensors(m / "st" / "model-00002-of-00002.safetensors", shard(1, "BF16", 1000000000));
  write_text(m / "st" / "README.md", "---\nlicense: apache-2.0\n---\n");
  write_text(m / "st2" / "config.json", config(1, 2048));
  write_safetensors(m / "st2" / "model.safetensors", shard(0, "F16", 500000000));
  write_text(m / "qbw" / "quillberg_weight.json", qbw("nvfp4"));
  write_text(m / "qbw" / "config.json", R"({"architectures":["X"]})");
  // The larger file stands for the folder in the list, so big.Q8_0 is reported until small.Q4_K_M
  // outgrows it.
  make_sparse(m / "gguf-dir" / "small.Q4_K_M.gguf", 4096);
  make_sparse(m / "gguf-dir" / "big.Q8_0.gguf", 8192);
  write_text(m / "gguf-dir" / "README.md", "---\nlicense: mit\n---\n");
  make_sparse(m / "solo.Q5_K_S.gguf", 1024);
  write_text(outside / "imp" / "config.json", config(2, 8192));
  write_safetensors(outside / "imp" / "model.safetensors", shard(0, "BF16", 2000000000));
  // The link's target lies outside the scanned directory, so changes to it can be tested apart
  // from changes to the link.
  symlink_to(outside / "imp", m / "imp");
}
// The single gguf file in the root is no folder and is not counted.
constexpr std::size_t kFolders = 5;  // st, st2, qbw, gguf-dir, imp
// Two in st, one in st2 and one in imp.
constexpr std::size_t kShards = 4;

// Reads without a cache, which makes it the reference for warm(). Comparing the JSON text catches
// a difference in any written field and in the order of the models.
std::string cold(const stdfs::path& m) {
  return to_json(scan_models_dir(m)).dump();
}
std::string warm(const stdfs::path& m, ScanCache& c) {
  return to_json(scan_models(m, c)).dump();
}

// Waits until every file of the trees changed more than the cache's settle time ago, so the
// next scan keeps what it reads.
void wait_settled(const std::vector<stdfs::path>& roots) {
  // Finds the latest change time, not modification time, since the former also moves on renames
  // and metadata changes. lstat stamps a link itself and the iterator does not descend through it,
  // so a link's target directory must be passed as a root of its own.
  auto newest = [&] {
    std::int64_t n = 0;
    for (const auto& r : roots) {
      for (const auto& e : stdfs::recursive_directory_iterator(r)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0)
          n = std::max<std::int64_t>(n, st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec);
      }
    }
    return n;
  };
  // Change times and system_clock both count from the Unix epoch, so they can be compared in
  // nanoseconds. With a newest change at 100 ms and a settle time of 30 ms, the loop ends only
  // after 130 ms.
  const std::int64_t until = newest() + std::chrono::nanoseconds(kSettle).count();
  while (std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() <= until) {
    std::this_thread::sleep_for(2ms);
  }
}

// Rewrites a file in place with bytes of the same length, and sets its modification time back:
// only the change time tells.
void rewrite_keeping_mtime(const stdfs::path& p, const std::string& bytes) {
  // The stamps must be taken before the write, which moves the modification time. The size check
  // guards the test's point: with another length, the size alone would give the change away.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), bytes.size());
  qb::testing::write_bytes(p, bytes);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Setting the times back itself updates the change time, which this call cannot set.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Builds the whole file: an 8-byte length, then the header padded with spaces to a multiple of 8.
// The length includes the padding, so a 95-byte header is stored as 96 and the file has 104 bytes.
// This must match the size write_safetensors gives, or rewrite_keeping_mtime stops at its size
// check.
std::string shard_bytes(int layer, const char* dtype, std::uint64_t elements) {
  std::string h = shard(layer, dtype, elements);
  while (h.size() % 8) h += ' ';
  return qb::testing::le64(h.size()) + h;
}

TEST(ScanCache, RescanOfAnUnchangedLibraryReadsNothing) {
  TempDir t, outside;
  make_library(t.path(), outside.path());
  // Without this wait the first scan would keep nothing and the later ones would read again.
  wait_settled({t.path(), outside.path()});
  ScanCache cache(kSettle);
  const std::string want = cold(t.path());
  EXPECT_EQ(warm(t.path(), cache), want);
  EXPECT_EQ(cache.last_counts().described, kFolders);
  EXPECT_EQ(cache.last_counts().shards_read, kShards);
  // The second round shows that a scan served from the cache also keeps its entries for the next
  // one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warm(t.path(), cache), want);
    const auto c = cache.last_counts();
    EXPECT_EQ(c.described, 0u);
    EXPECT_EQ(c.reused, kFolders);
    EXPECT_EQ(c.shards_read, 0u);
  }
}

// Each change is seen by the next scan: its list is the cold scan's, and the folders it touched
// were read again.
TEST(ScanCache, EveryChangeIsSeenByTheNextScan) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& m, const stdfs::path& outside)> change;
    bool list_changes;
    // Zero does not mean an unchanged list: renaming or removing a folder, enlarging a gguf file
    // or redirecting a link alters the list without any folder being read again.
    std::size_t described;    // folders read again
    std::size_t shards_read;  // shards read again
  };
  const Case cases[] = {
      {"shard content, same size, modification time kept",
       [](const auto& m, const auto&) {
         // Both element counts have ten digits, as do their byte counts, so the header keeps its
         // length. Only the altered shard is read; its neighbour comes from the cache.
         rewrite_keeping_mtime(m / "st" / "model-00002-of-00002.safetensors",
                               shard_bytes(1, "BF16", 3000000000));
       },
       true, 1, 1},
      {"config.json content, same size, modification time kept",
       [](const auto& m, const auto&) {
         // A new context length leaves the shard results valid, so none is read. Fewer layers, in
         // a later case, do invalidate both shards.
         rewrite_keeping_mtime(m / "st" / "config.json", config(2, 8192));
       },
       true, 1, 0},
      {"touch",
       [](const auto& m, const auto&) {
         // Null times set both stamps to now. The folder is read again although its content, and
         // so the list, stays the same.
         ASSERT_EQ(::utimensat(AT_FDCWD, (m / "st" / "README.md").c_str(), nullptr, 0), 0);
       },
       false, 1, 0},
      {"folder renamed", [](const auto& m, const auto&) { stdfs::rename(m / "st", m / "st-b"); },
       true, 0, 0},
      {"shard renamed out of the set",
       [](const auto& m, const auto&) {
         // The new name no longer ends in .safetensors, so the file leaves the set while the
         // remaining shard is still served from the cache.
         stdfs::rename(m / "st" / "model-00002-of-00002.safetensors",
                       m / "st" / "model-00002-of-00002.safetensors.bak");
       },
       true, 1, 0},
      {"shard replaced by another file of the same size",
       [](const auto& m, const auto&) {
         // The size stays equal because "F16" is one character shorter than "BF16" while the end
         // offset grows from ten digits to eleven. The rename then puts a different file under the
         // old name.
         write_safetensors(m / "st" / "new.tmp", shard(0, "F16", 9000000000));
         stdfs::rename(m / "st" / "new.tmp", m / "st" / "model-00001-of-00002.safetensors");
       },
       true, 1, 1},
      {"fewer layers in config.json: the same shards count otherwise",
       [](const auto& m, const auto&) { write_text(m / "st" / "config.json", config(1, 4096)); },
       true, 1, 2},
      {"new shard",
       [](const auto& m, const auto&) {
         write_safetensors(m / "st" / "model-00003-of-00002.safetensors",
                           shard(0, "BF16", 7000000000));
       },
       true, 1, 1},
      {"removed shard",
       [](const auto& m, const auto&) {
         stdfs::remove(m / "st" / "model-00001-of-00002.safetensors");
       },
       true, 1, 0},
      {"licence",
       [](const auto& m, const auto&) {
         // st2 had no card before, so a file that appears must also cause the folder to be read
         // again.
         write_text(m / "st2" / "README.md", "---\nlicense: mit\n---\n");
       },
       true, 1, 0},
      {"qbw index",
       [](const auto& m, const auto&) {
         write_text(m / "qbw" / "quillberg_weight.json", qbw("fp8"));
       },
       true, 1, 0},
      {"larger gguf in a folder",
       [](const auto& m, const auto&) { make_sparse(m / "gguf-dir" / "small.Q4_K_M.gguf", 9000); },
       true, 0, 0},
      {"imported folder's shard",
       [](const auto&, const auto& outside) {
         // The change happens behind the link, outside the scanned directory, and must still be
         // noticed.
         rewrite_keeping_mtime(outside / "imp" / "model.safetensors",
                               shard_bytes(0, "BF16", 1000000000));
       },
       true, 1, 1},
      {"imported link pointed elsewhere",
       [](const auto& m, const auto&) {
         // This removes the link and not the folder it points to; the name must be free before the
         // new link is made. The new target, st2, was already described by the first scan, so
         // nothing is read.
         stdfs::remove(m / "imp");
         symlink_to(m / "st2", m / "imp");
       },
       true, 0, 0},
      {"model removed", [](const auto& m, const auto&) { stdfs::remove_all(m / "qbw"); }, true, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t, outside;
    make_library(t.path(), outside.path());
    wait_settled({t.path(), outside.path()});
    ScanCache cache(kSettle);
    // Fills the cache; without this scan the counts below would show a first read, not the effect
    // of the change.
    const std::string before = warm(t.path(), cache);
    c.change(t.path(), outside.path());
    const std::string got = warm(t.path(), cache);
    // The cold scan does not touch the cache, so the counts checked below still belong to the warm
    // scan.
    EXPECT_EQ(got, cold(t.path()));
    EXPECT_EQ(got != before, c.list_changes);
    EXPECT_EQ(cache.last_counts().described, c.described);
    EXPECT_EQ(cache.last_counts().shards_read, c.shards_read);
  }
}

// Entries of files gone are dropped at each scan.
TEST(ScanCache, HoldsOnlyWhatTheLastScanSaw) {
  TempDir t, outside;
  make_library(t.path(), outside.path());
  wait_settled({t.path(), outside.path()});
  ScanCache cache(kSettle);
  (void)scan_models(t.path(), cache);
  EXPECT_EQ(cache.folders_kept(), kFolders);
  EXPECT_EQ(cache.shards_kept(), kShards);
  stdfs::remove_all(t.path() / "st");
  (void)scan_models(t.path(), cache);
  // Removing st takes one folder and its two shards with it.
  EXPECT_EQ(cache.folders_kept(), kFolders - 1);
  EXPECT_EQ(cache.shards_kept(), kShards - 2);
  (void)scan_models(t.path() / "missing", cache);
  // Scanning a directory that does not exist finds nothing, so it empties the cache.
  EXPECT_EQ(cache.folders_kept(), 0u);
  EXPECT_EQ(cache.shards_kept(), 0u);
}

// A file changed within the settle time could change again with the same stamps: it is read
// again by the next scan.
TEST(ScanCache, FreshFilesAreReadAgain) {
  TempDir t, outside;
  make_library(t.path(), outside.path());
  // An hour makes the files just written count as fresh however slowly the test runs, so no wait
  // is needed.
  ScanCache cache(std::chrono::hours(1));
  const std::string want = cold(t.path());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warm(t.path(), cache), want);
    EXPECT_EQ(cache.last_counts().described, kFolders);
    EXPECT_EQ(cache.last_counts().shards_read, kShards);
  }
  EXPECT_EQ(cache.folders_kept(), 0u);
}

TEST(ScanCache, ConcurrentScansGiveTheColdList) {
  TempDir t, outside;
  make_library(t.path(), outside.path());
  wait_settled({t.path(), outside.path()});
  const std::string want = cold(t.path());
  ScanCache cache(kSettle);
  // Four threads make five scans each and write to slots w * 5 + i, so no two share an element.
  // The vector has its full size beforehand and needs no lock.
  std::vector<std::string> got(4 * 5);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < 4; ++w) {
    // The thread number is captured by value, because the loop moves on while the thread runs.
    threads.emplace_back([&, w] {
      for (std::size_t i = 0; i < 5; ++i) got[w * 5 + i] = warm(t.path(), cache);
    });
  }
  // The results may be read only after the joins. Read counts are not checked, since overlapping
  // scans make them depend on timing.
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace qb::models
