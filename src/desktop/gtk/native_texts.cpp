/*
 * Finds out whether a text can be drawn with the fonts at hand, and adds fonts or swaps in English
 * where it cannot. A text is reduced to its distinct characters, which are checked against
 * fontconfig's system and application font sets. What is left over is matched against the bundled
 * pieces, which are decoded, written to disk and registered one by one until nothing is missing.
 * The recovery and title functions ask readable() first and choose their wording by its answer.
 * Coverage and files learnt stay in NativeFonts, so later calls build on earlier ones.
 */
#include "desktop/gtk/native_texts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
// Needs both above first.
#include <fontconfig/fcfreetype.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cstdio>

namespace qb::desktop::gtk {

// Kept at the same index as its face in faces_. learnt is set even when reading fails, so a bad
// piece is not decoded on each call; file is set only once the font is fully written.
struct NativeFonts::Piece {
  bool learnt = false;
  FcCharSet* charset = nullptr;  // none: the piece could not be read
  std::optional<std::filesystem::path> file;
};

namespace {

// The characters to draw; control characters draw nothing.
std::u32string characters(std::string_view text) {
  std::u32string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Invalid bytes give -1 and a sequence cut off at the end gives -2, both cast to the unsigned
    // type. Stepping one byte lets the scan find the next good character: "a", a stray 0xFF, "b"
    // yields "ab".
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // not UTF-8: nothing to draw
      continue;
    }
    p = g_utf8_next_char(p);
    // Each character is kept once, in order of first appearance: "Error" gives E, r, o.
    if (c >= 0x20 && c != 0x7f && out.find(static_cast<char32_t>(c)) == std::u32string::npos)
      out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// A null set covers nothing, which is how missing() leaves out the added fonts. The charset
// belongs to the pattern and is not freed here.
bool covered(FcFontSet* set, char32_t c) {
  if (set == nullptr) return false;
  for (int i = 0; i < set->nfont; ++i) {
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch &&
        FcCharSetHasChar(cs, c)) {
      return true;
    }
  }
  return false;
}

// The sets are fetched again on each call, so fonts that readable() has registered count from the
// next call on.
std::u32string missing(const std::u32string& chars, bool with_added) {
  FcFontSet* system = FcConfigGetFonts(nullptr, FcSetSystem);
  FcFontSet* added = with_added ? FcConfigGetFonts(nullptr, FcSetApplication) : nullptr;
  std::u32string out;
  for (char32_t c : chars) {
    if (!covered(system, c) && !covered(added, c)) out.push_back(c);
  }
  return out;
}

// A piece as the toolkit can read it: its coverage, and its font file in the plain OpenType
// form. The page's files are WOFF2, which fontconfig reads (through FreeType) but the shaper
// behind GTK's text does not: it would find no glyph and draw boxes. FreeType's reader holds
// the decoded font in memory; that is what is written out.
struct Decoded {
  FcCharSet* charset = nullptr;
  std::string sfnt;
};

// The caller owns the returned charset and must destroy it. A font that cannot be opened or
// decoded comes back with a null charset and an empty sfnt.
Decoded decode(const std::string& bytes) {
  Decoded out;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return out;
  FT_Face face = nullptr;
  // FreeType reads straight from bytes without a copy, so bytes has to outlive the face.
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    if (face->stream && face->stream->base && face->stream->size > 4) {
      // Copied out now, because FT_Done_Face releases the stream's memory.
      out.sfnt.assign(reinterpret_cast<const char*>(face->stream->base), face->stream->size);
      if (out.sfnt.starts_with("wOF")) out.sfnt.clear();  // not decoded: of no use
    }
    if (!out.sfnt.empty()) out.charset = FcFreeTypeCharSet(face, nullptr);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return out;
}

}  // namespace

bool is_bundled_face(std::string_view asset_path) {
  auto slash = asset_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? asset_path : asset_path.substr(slash + 1);
  return name.starts_with("noto-sans-sc-") && name.ends_with(".woff2");
}

NativeFonts::NativeFonts(std::function<std::vector<BundledFace>()> faces,
                         std::function<std::expected<std::filesystem::path, std::string>()> folder)
    : list_(std::move(faces)), folder_(std::move(folder)) {}

// Frees the coverage sets only; written files and fontconfig registrations are left as they are.
NativeFonts::~NativeFonts() {
  for (auto& p : pieces_) {
    if (p.charset) FcCharSetDestroy(p.charset);
  }
}

bool NativeFonts::readable(std::initializer_list<std::string_view> texts, DrawnBy by) {
  std::u32string chars;
  for (auto t : texts) chars += characters(t);
  // Empty texts, or texts of control characters alone, leave nothing missing and count as
  // readable.
  std::u32string left = missing(chars, by == DrawnBy::Process);
  if (left.empty()) return true;
  // Fonts added to this process do not reach the window manager, so trying the pieces would not
  // help.
  if (by == DrawnBy::WindowManager) return false;
  if (!faces_) {
    // Asked for once; pieces_ is sized to match, so one index serves both.
    faces_ = list_ ? list_() : std::vector<BundledFace>();
    pieces_.resize(faces_->size());
  }
  const auto& faces = *faces_;
  bool added = false, failed = false;
  for (std::size_t i = 0; i < faces.size() && !left.empty() && !failed; ++i) {
    Piece& p = pieces_[i];
    std::string sfnt;
    if (!p.learnt) {
      p.learnt = true;
      if (auto bytes = faces[i].bytes()) {
        Decoded d = decode(*bytes);
        p.charset = d.charset;
        sfnt = std::move(d.sfnt);
      }
    }
    if (!p.charset) continue;
    // A piece is registered only if it shortens the list. With three characters missing and a
    // piece covering two, one goes on to the next piece.
    const auto before = left.size();
    std::erase_if(left, [&](char32_t c) { return FcCharSetHasChar(p.charset, c); });
    if (left.size() == before) continue;
    if (!p.file) {
      auto dir = folder_();
      // The coverage may come from an earlier call that did not need this piece, with the decoded
      // bytes long gone. They are decoded again, and the second charset is dropped since p.charset
      // already holds one.
      if (sfnt.empty()) {
        if (auto bytes = faces[i].bytes()) {
          Decoded d = decode(*bytes);
          if (d.charset) FcCharSetDestroy(d.charset);
          sfnt = std::move(d.sfnt);
        }
      }
      if (!dir || sfnt.empty()) {
        failed = true;
        break;
      }
      auto file = *dir / (std::filesystem::path(faces[i].name).stem().string() + ".otf");
      GError* err = nullptr;
      if (!g_file_set_contents(file.c_str(), sfnt.data(), static_cast<gssize>(sfnt.size()), &err)) {
        std::fprintf(stderr, "window: cannot write the bundled face %s: %s\n", file.c_str(),
                     err->message);
        g_error_free(err);
        failed = true;
        break;
      }
      p.file = file;
    }
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(p.file->c_str()))) {
      failed = true;
      break;
    }
    added = true;
  }
  // The toolkit's font map keeps the fonts it has seen: it is told of the new ones.
  if (added) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  }
  // An empty list is not enough: characters are struck off before their piece is written and
  // registered, so a failure there can leave the list empty with nothing able to draw them.
  return !failed && left.empty();
}

std::u32string uncovered(std::string_view text, bool with_added) {
  return missing(characters(text), with_added);
}

// The {count} and {seconds} marks stay in detail for the caller to fill in. An empty language
// gives English.
RecoveryTexts recovery_texts(std::string_view language, std::string_view quit_label) {
  RecoveryTexts t;
  if (language.starts_with("zh")) {
    t = {"窗口页面反复停止运行",
         "它在 {seconds} 秒内停止了 {count} 次，没有再自动加载。请重新加载，或退出程序。",
         "重新加载", "退出"};
  } else {
    t = {"The window's page keeps stopping",
         "It stopped {count} times within {seconds} seconds and was not loaded again by itself. "
         "Reload it, or quit the program.",
         "Reload", "Quit"};
  }
  if (!quit_label.empty()) t.quit = std::string(quit_label);
  return t;
}

RecoveryTexts readable_recovery_texts(NativeFonts& fonts, std::string_view language,
                                      std::string_view quit_label) {
  RecoveryTexts t = recovery_texts(language, quit_label);
  // The four texts are judged together, so the message never mixes languages. The fallback also
  // drops the page's quit label, which may be the text that cannot be drawn.
  if (fonts.readable({t.message, t.detail, t.reload, t.quit}, DrawnBy::Process)) return t;
  return recovery_texts("en", "");
}

// An empty title passes as it is. No fonts are added on this path, since the window manager draws
// the title.
std::string readable_title(NativeFonts& fonts, const std::string& title, TitleOf kind) {
  if (fonts.readable({title}, DrawnBy::WindowManager)) return title;
  switch (kind) {
    case TitleOf::OpenFile:
      return "Open File";
    case TitleOf::OpenFolder:
      return "Select Folder";
    case TitleOf::SaveFile:
      return "Save File";
    case TitleOf::Error:
      return "Error";
    case TitleOf::Warning:
      return "Warning";
    case TitleOf::Info:
      break;
  }
  return "Information";
}

}  // namespace qb::desktop::gtk
