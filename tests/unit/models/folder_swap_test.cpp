// Model folder swaps: the states a crash can leave between the renames, and what the
// recovery (a scan, or the next swap of the id) makes of each.
#include "models/folder_swap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "models/scan.hpp"

namespace qb::models {
namespace {

namespace fsys = std::filesystem;

std::string read(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fsys::path& p, const std::string& s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

struct FolderSwap : ::testing::Test {
  void SetUp() override {
    models = fsys::temp_directory_path() /
             ("qb-swap-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(models);
    fsys::create_directories(models);
  }
  void TearDown() override { fsys::remove_all(models); }
  // A model folder whose every file says which one it is.
  void model(const fsys::path& dir, const std::string& tag, bool index = false) {
    write(dir / "config.json", tag);
    write(dir / "w.safetensors", tag);
    if (index) write(dir / "quillberg_weight.json", tag);
  }
  std::vector<std::string> dot_entries() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(models)) {
      const auto n = e.path().filename().string();
      if (n.starts_with(".")) out.push_back(n);
    }
    return out;
  }
  fsys::path models;
};

TEST_F(FolderSwap, ReplacesTheFolderAndLeavesNothingBeside) {
  model(models / "m", "old");
  write(models / "m" / "only-old.bin", "x");
  model(swap_incoming(models, SwapSource::Download, "m"), "new");
  ASSERT_TRUE(swap_in_model_dir(models, "m", SwapSource::Download));
  EXPECT_EQ(read(models / "m" / "config.json"), "new");
  EXPECT_FALSE(fsys::exists(models / "m" / "only-old.bin"));
  EXPECT_TRUE(dot_entries().empty());

  // No folder yet: the new one simply moves in.
  model(swap_incoming(models, SwapSource::Conversion, "fresh"), "conv", true);
  ASSERT_TRUE(swap_in_model_dir(models, "fresh", SwapSource::Conversion));
  EXPECT_EQ(read(models / "fresh" / "quillberg_weight.json"), "conv");

  // Nothing to move in: the old folder is put back and the step named.
  auto r = swap_in_model_dir(models, "m", SwapSource::Download);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SwapError::Step::MoveIn);
  EXPECT_EQ(read(models / "m" / "config.json"), "new");
  EXPECT_TRUE(dot_entries().empty());
}

TEST_F(FolderSwap, ALinkedModelIsMovedAndRemovedAsALink) {
  const auto outside = models.parent_path() / (models.filename().string() + "-outside");
  fsys::remove_all(outside);
  model(outside, "imported");
  fsys::create_directory_symlink(outside, models / "m");
  model(swap_incoming(models, SwapSource::Conversion, "m"), "conv", true);
  ASSERT_TRUE(swap_in_model_dir(models, "m", SwapSource::Conversion));
  EXPECT_FALSE(fsys::is_symlink(models / "m"));
  EXPECT_EQ(read(models / "m" / "quillberg_weight.json"), "conv");
  EXPECT_EQ(read(outside / "config.json"), "imported");
  fsys::remove_all(outside);
}

// Each state a kill between the steps can leave, and the model the recovery must give.
TEST_F(FolderSwap, RecoveryFinishesOrRollsBackEveryInterruptedState) {
  struct Case {
    const char* what;
    SwapSource src;
    bool target;    // the new folder already renamed in
    bool incoming;  // the new folder still under its dot name
    bool index;     // the incoming folder holds a conversion's index file
    const char* expect;
  };
  const Case cases[] = {
      {"download: moved in, old not yet removed", SwapSource::Download, true, false, false, "new"},
      {"download: old aside, new not moved in", SwapSource::Download, false, true, false, "new"},
      {"download: old aside, nothing to move in", SwapSource::Download, false, false, false, "old"},
      {"conversion: moved in, old not yet removed", SwapSource::Conversion, true, false, true,
       "new"},
      {"conversion: old aside, complete checkpoint", SwapSource::Conversion, false, true, true,
       "new"},
      {"conversion: old aside, checkpoint without index", SwapSource::Conversion, false, true,
       false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(models);
    fsys::create_directories(models);
    const std::string pre = c.src == SwapSource::Download ? ".materialize-" : ".convert-";
    model(models / (".replaced" + pre + "m"), "old");
    if (c.target) model(models / "m", "new", c.index);
    if (c.incoming) model(swap_incoming(models, c.src, "m"), "new", c.index);
    // A scan settles it and lists the model once.
    auto list = scan_models_dir(models);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "m");
    EXPECT_EQ(read(models / "m" / "config.json"), c.expect);
    EXPECT_EQ(read(models / "m" / "w.safetensors"), c.expect);
    EXPECT_FALSE(fsys::exists(models / (".replaced" + pre + "m")));
  }
}

TEST_F(FolderSwap, TheNextSwapOfTheIdSettlesAnEarlierOneFirst) {
  // A crash left the old folder aside and the finished download beside it.
  model(models / ".replaced.materialize-m", "old");
  model(swap_incoming(models, SwapSource::Download, "m"), "first");
  recover_model_swap(models, "other");  // another id: untouched
  EXPECT_TRUE(fsys::exists(models / ".replaced.materialize-m"));
  recover_model_swap(models, "m");
  EXPECT_EQ(read(models / "m" / "config.json"), "first");
  model(swap_incoming(models, SwapSource::Download, "m"), "second");
  ASSERT_TRUE(swap_in_model_dir(models, "m", SwapSource::Download));
  EXPECT_EQ(read(models / "m" / "config.json"), "second");
  EXPECT_TRUE(dot_entries().empty());
}

TEST_F(FolderSwap, PlantedAsideNamesNeverReachOutside) {
  // ".." as an id would name the models folder's parent: such names are not swaps.
  model(models / ".replaced.convert-..", "x");
  model(models / ".replaced.materialize-", "x");
  recover_model_swaps(models);
  EXPECT_TRUE(fsys::exists(models / ".replaced.convert-.." / "config.json"));
  EXPECT_TRUE(fsys::exists(models / ".replaced.materialize-" / "config.json"));
  EXPECT_TRUE(fsys::exists(models.parent_path()));
}

}  // namespace
}  // namespace qb::models
