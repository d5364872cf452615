#pragma once
// The native dialogs' texts, readable on a machine without a Chinese system face. GTK draws
// them in the system's fonts (and the window manager draws a dialog's title in its frame),
// while the page's own Chinese face comes only with the page's files. Where GTK draws, the
// pieces of that face covering a text are added to this process's fonts; where nothing can
// draw a text (no face covers it, or the window manager has none), its English one is shown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop::gtk {

// One font file of the page's bundled Chinese face.
struct BundledFace {
  std::string name;                                   // its file name, unique per content
  std::function<std::optional<std::string>()> bytes;  // the file (WOFF2), read when needed
};

// The page's files that are pieces of its bundled Chinese face, by their path.
bool is_bundled_face(std::string_view asset_path);

// Who draws a text: GTK in this process (faces it added count), or the window manager (a
// dialog's title in the frame it draws: only the faces every program sees count).
enum class DrawnBy { Process, WindowManager };

class NativeFonts {
 public:
  // Both are asked when a text first needs the bundled face: faces gives its pieces, folder a
  // private folder for the files fontconfig reads.
  NativeFonts(std::function<std::vector<BundledFace>()> faces,
              std::function<std::expected<std::filesystem::path, std::string>()> folder);
  NativeFonts(const NativeFonts&) = delete;
  NativeFonts& operator=(const NativeFonts&) = delete;
  ~NativeFonts();

  // Whether a face covers every character of the texts, adding first (for DrawnBy::Process)
  // the bundled pieces that cover what this process's faces miss.
  bool readable(std::initializer_list<std::string_view> texts, DrawnBy by);

 private:
  struct Piece;
  std::function<std::vector<BundledFace>()> list_;
  std::optional<std::vector<BundledFace>> faces_;
  std::function<std::expected<std::filesystem::path, std::string>()> folder_;
  std::vector<Piece> pieces_;  // the faces' coverage, learnt as far as needed
};

// The characters of text that no face covers: the system's, and with_added those this process
// added (the current fontconfig configuration's two font sets).
std::u32string uncovered(std::string_view text, bool with_added);

// The message shown when the page keeps stopping.
struct RecoveryTexts {
  std::string message;
  std::string detail;  // {count}, {seconds}
  std::string reload;
  std::string quit;
};
// In the page's language ("zh..."; else English); quit_label is the page's own (empty: ours).
RecoveryTexts recovery_texts(std::string_view language, std::string_view quit_label);
// The texts as shown: the English ones where the page's cannot be drawn.
RecoveryTexts readable_recovery_texts(NativeFonts& fonts, std::string_view language,
                                      std::string_view quit_label);

// A dialog's title as shown: the page's, else (nothing can draw it) the English for its kind.
enum class TitleOf : std::uint8_t { OpenFile, OpenFolder, SaveFile, Error, Warning, Info };
std::string readable_title(NativeFonts& fonts, const std::string& title, TitleOf kind);

}  // namespace qb::desktop::gtk
