#include "desktop/gtk/native_texts.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <span>

#include "desktop/assets.hpp"
#include "desktop/context.hpp"

std::span<const qb::desktop::Asset> page_assets();

namespace qb::desktop::gtk {
namespace {

// The program's own page files, as the window hands them over.
std::vector<BundledFace> embedded_faces(int* read = nullptr) {
  std::vector<BundledFace> faces;
  for (const Asset& a : page_assets()) {
    if (!is_bundled_face(a.path)) continue;
    faces.push_back({std::filesystem::path(a.path).filename().string(), [&a, read] {
                       if (read) ++*read;
                       return decompress_asset(a);
                     }});
  }
  return faces;
}

std::vector<std::string> all(const RecoveryTexts& t) {
  return {t.message, t.detail, t.reload, t.quit};
}

// The toolkit's font map and fontconfig's configuration live as long as the process; they are
// let go at the end so that the leak check sees only what the code under test kept.
class ReleaseFonts : public ::testing::Environment {
 public:
  void TearDown() override {
    pango_cairo_font_map_set_default(nullptr);
    FcFini();
  }
};
const auto* const kReleaseFonts = ::testing::AddGlobalTestEnvironment(new ReleaseFonts);

class NativeTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (embedded_faces().empty()) GTEST_SKIP() << "the page is not built: no bundled face";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-fonts.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The faces added here stay out of the next case's reckoning.
    FcConfigAppFontClear(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::function<std::expected<std::filesystem::path, std::string>()> folder() {
    return [this] { return dir_; };
  }
  std::filesystem::path dir_;
};

// What a machine's own faces cannot draw: a machine with a Chinese face covers everything.
bool system_covers(const RecoveryTexts& t) {
  for (const auto& s : all(t)) {
    if (!uncovered(s, false).empty()) return false;
  }
  return true;
}

TEST_F(NativeTexts, TheCrashMessageIsDrawnInAFaceTheProcessCanUseInBothLanguages) {
  const bool system_chinese = system_covers(recovery_texts("zh-CN", ""));
  int read = 0;
  NativeFonts fonts([&] { return embedded_faces(&read); }, folder());
  for (const char* language : {"zh-CN", "en"}) {
    SCOPED_TRACE(language);
    const RecoveryTexts t = readable_recovery_texts(fonts, language, "");
    // Shown in its own language, not replaced by the English one.
    EXPECT_EQ(t.reload, recovery_texts(language, "").reload);
    EXPECT_NE(t.reload, t.quit);
    for (const auto& s : all(t)) EXPECT_TRUE(uncovered(s, true).empty()) << s;
  }
  if (system_chinese) {
    EXPECT_EQ(read, 0) << "a machine's own Chinese face needs no bundled one";
  } else {
    // Without a Chinese system face, the bundled one is what covers the Chinese texts, and
    // only the pieces needed were written out.
    EXPECT_FALSE(uncovered(recovery_texts("zh-CN", "").reload, false).empty());
    std::size_t written = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_TRUE(is_bundled_face(e.path().string())) << e.path();
      ++written;
    }
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, embedded_faces().size());
    // Asked again: nothing more is read or written.
    const int before = read;
    EXPECT_EQ(readable_recovery_texts(fonts, "zh-CN", "").quit, "退出");
    EXPECT_EQ(read, before);
  }
  // The page's own word for quitting is drawn too.
  EXPECT_EQ(readable_recovery_texts(fonts, "zh-CN", "退出程序").quit, "退出程序");
  EXPECT_TRUE(uncovered("退出程序", true).empty());
}

// No face can draw the Chinese texts: the message is shown in English, whole (the page's own
// word for quitting included), and so is a title the window manager would draw in boxes.
TEST_F(NativeTexts, WhatNoFaceCanDrawIsShownInEnglish) {
  if (system_covers(recovery_texts("zh-CN", ""))) GTEST_SKIP() << "this machine has a Chinese face";
  NativeFonts none([] { return std::vector<BundledFace>(); }, folder());
  const RecoveryTexts t = readable_recovery_texts(none, "zh-CN", "退出");
  const RecoveryTexts en = recovery_texts("en", "");
  EXPECT_EQ(all(t), all(en));
  for (const auto& s : all(en)) EXPECT_TRUE(uncovered(s, false).empty()) << s;

  // A title sits in the window manager's frame: the bundled face is no help there.
  NativeFonts bundled([] { return embedded_faces(); }, folder());
  struct Case {
    TitleOf kind;
    const char* english;
  } cases[] = {{TitleOf::OpenFolder, "Select Folder"}, {TitleOf::OpenFile, "Open File"},
               {TitleOf::SaveFile, "Save File"},       {TitleOf::Error, "Error"},
               {TitleOf::Warning, "Warning"},          {TitleOf::Info, "Information"}};
  for (const auto& c : cases) {
    EXPECT_EQ(readable_title(bundled, "选择模型文件夹", c.kind), c.english);
    EXPECT_EQ(readable_title(bundled, "Models folder", c.kind), "Models folder");
  }
  EXPECT_EQ(readable_title(bundled, "", TitleOf::OpenFolder), "");
}

}  // namespace
}  // namespace qb::desktop::gtk
