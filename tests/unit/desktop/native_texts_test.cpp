#include "desktop/gtk/native_texts.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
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
    pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::function<std::expected<std::filesystem::path, std::string>()> folder() {
    return [this] { return dir_; };
  }
  std::filesystem::path dir_;
};

// The characters GTK's text engine would draw as boxes, in the toolkit's default face.
int boxes(const std::string& text) {
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* font = pango_font_description_from_string("Sans 10");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  const int n = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(ctx);
  return n;
}

// The characters of text that none of the files has a glyph for, as GTK's shaper (HarfBuzz)
// reads the files: a file fontconfig takes may still be one it cannot read.
std::u32string unshaped(const std::string& text, const std::vector<std::filesystem::path>& files) {
  std::vector<hb_font_t*> fonts;
  for (const auto& f : files) {
    hb_blob_t* blob = hb_blob_create_from_file(f.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    fonts.push_back(hb_font_create(face));
    hb_face_destroy(face);
    hb_blob_destroy(blob);
  }
  std::u32string out;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c <= 0x7f) continue;  // the system's faces draw these
    bool found = false;
    for (auto* f : fonts) {
      hb_codepoint_t glyph = 0;
      found = found || hb_font_get_nominal_glyph(f, c, &glyph);
    }
    if (!found) out.push_back(static_cast<char32_t>(c));
  }
  for (auto* f : fonts) hb_font_destroy(f);
  return out;
}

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
    for (const auto& s : all(t)) {
      EXPECT_TRUE(uncovered(s, true).empty()) << s;
      EXPECT_EQ(boxes(s), 0) << s;
    }
  }
  if (system_chinese) {
    EXPECT_EQ(read, 0) << "a machine's own Chinese face needs no bundled one";
  } else {
    // Without a Chinese system face, the bundled one is what covers the Chinese texts, and
    // only the pieces needed were written out.
    EXPECT_FALSE(uncovered(recovery_texts("zh-CN", "").reload, false).empty());
    std::vector<std::filesystem::path> written;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().extension(), ".otf") << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with("noto-sans-sc-")) << e.path();
      written.push_back(e.path());
    }
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), embedded_faces().size());
    for (const auto& s : all(recovery_texts("zh-CN", "")))
      EXPECT_TRUE(unshaped(s, written).empty()) << "the shaper finds no glyph in " << s;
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
  EXPECT_GT(boxes(recovery_texts("zh-CN", "").reload), 0) << "the boxes the message would show";
  const RecoveryTexts t = readable_recovery_texts(none, "zh-CN", "退出");
  const RecoveryTexts en = recovery_texts("en", "");
  EXPECT_EQ(all(t), all(en));
  for (const auto& s : all(en)) {
    EXPECT_TRUE(uncovered(s, false).empty()) << s;
    EXPECT_EQ(boxes(s), 0) << s;
  }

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
