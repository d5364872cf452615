/*
 * Checks how a model's licence is read from the front matter of its README.md and turned into a
 * display name. The card tests go through the filesystem: card() writes the text and
 * read_readme_license finds it by directory. The lookup test calls license_display_name and
 * is_unknown_license directly, which tells a wrong name from a parsing mistake. In both, nullopt
 * means that no usable licence was given, while an identifier without a display name comes back as
 * written.
 */
#include "models/license.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qb::models {
namespace {

using qb::testing::TempDir;
using qb::testing::write_text;

// The reader takes the directory, not the file, so each text gets a directory of its own and no
// row can see another's card.
std::optional<std::string> card(const std::string& text) {
  TempDir t;
  write_text(t / "README.md", text);
  return read_readme_license(t.path());
}

// The rows fix these rules: the block must open on the very first line, keys start at column zero
// and match by case, a later licence replaces an earlier one, and license_name counts only beside
// "license: other".
TEST(License, FrontMatter) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // The opening is 17 bytes, so the filler ends at byte 17000 and the closing fence lies past 16
  // KiB (16384). The licence must be found although its block closes beyond that point.
  std::string big = "---\nlicense: mit\n" + std::string(17000 - 17, 'x') + "\n---\n";
  big += std::string(20480 - big.size(), 'y');
  // 4 + 16367 + 1 bytes come before the licence line and "license: " takes 9 more, so the value
  // starts at byte 16381. Only three of its bytes lie below 16384, hence the expected "apa": the
  // card is cut there, and the cut value passes as a custom identifier.
  std::string straddle = "---\n" + std::string(16367, '#') + "\nlicense: apache-2.0\n---\n";
  const Row rows[] = {
      {"standard", "---\nlicense: apache-2.0\ntags:\n- x\n---\n# Model\n", "Apache 2.0"},
      {"double quotes", "---\nlicense: \"MIT\"\n---\n", "MIT"},
      {"single quotes", "---\nlicense: 'mit'\n---\n", "MIT"},
      {"spaces", "---\nlicense:   MIT  \n---\n", "MIT"},
      {"quote mix", "---\nlicense: \"' mit '\"\n---\n", "MIT"},
      {"ASCII case", "---\nlicense: Apache-2.0\n---\n", "Apache 2.0"},
      {"custom", "---\nlicense: my-custom-licence\n---\n", "my-custom-licence"},
      {"other + name", "---\nlicense: other\nlicense_name: llama3\n---\n", "Llama 3 Community"},
      {"name before licence", "---\nlicense_name: llama3.1\nlicense: other\n---\n",
       "Llama 3.1 Community"},
      {"other alone", "---\nlicense: other\n---\n", std::nullopt},
      {"Unknown", "---\nlicense: Unknown\n---\n", std::nullopt},
      {"name only", "---\nlicense_name: mit\n---\n", std::nullopt},
      {"empty value", "---\nlicense:\n---\n", std::nullopt},
      {"other + unknown name", "---\nlicense: other\nlicense_name: other\n---\n", std::nullopt},
      {"indented", "---\nmeta:\n  license: mit\n---\n", std::nullopt},
      {"indented by NBSP", "---\n\xC2\xA0license: mit\n---\n", std::nullopt},
      {"leading blank line", "\n---\nlicense: mit\n---\n", std::nullopt},
      {"leading heading", "# Title\n---\nlicense: mit\n---\n", std::nullopt},
      {"BOM", "\xEF\xBB\xBF---\nlicense: mit\n---\n", std::nullopt},
      {"first line trimmed", "  ---  \nlicense: mit\n---\n", "MIT"},
      {"block after close", "---\ntags: x\n---\n---\nlicense: mit\n---\n", std::nullopt},
      {"last licence wins", "---\nlicense: mit\nlicense: gemma\n---\n", "Gemma Terms"},
      {"case-sensitive key", "---\nLicense: mit\n---\n", std::nullopt},
      {"20 KiB card", big, "MIT"},
      {"licence straddles 16 KiB", straddle, "apa"},
      {"unclosed", "---\nlicense: mit\n", "MIT"},
      {"CRLF", "---\r\nlicense: mit\r\n---\r\n", "MIT"},
      {"invalid UTF-8 elsewhere", "---\nx: \xFF\xFE\nlicense: bsd-3-clause\n---\n", "BSD 3-Clause"},
      {"not front matter", "license: mit\n", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(card(r.text), r.want) << r.name;
}

TEST(License, NoCard) {
  TempDir t;
  EXPECT_EQ(read_readme_license(t.path()), std::nullopt);
  // A directory under the card's name must count as no card, not as an error.
  std::filesystem::create_directory(t / "README.md");
  EXPECT_EQ(read_readme_license(t.path()), std::nullopt);
}

TEST(License, DisplayLookup) {
  // The table's ends, and identifiers that are prefixes of others: the match is whole.
  const std::pair<const char*, const char*> rows[] = {
      {"mit", "MIT"},
      {"llama3", "Llama 3 Community"},
      {"llama3.1", "Llama 3.1 Community"},
      {"openrail", "OpenRAIL"},
      {"openrail++", "OpenRAIL++"},
      {"NVIDIA-Software-and-Model-Evaluation-License", "NVIDIA Eval License"},
      {"llama3.", "llama3."},
      {"mit-0", "mit-0"},
  };
  for (const auto& [id, display] : rows) {
    EXPECT_EQ(license_display_name(id, std::nullopt), display) << id;
  }
  // Both arguments are trimmed, and "other" is matched in any case before the name takes its
  // place.
  EXPECT_EQ(license_display_name("  OTHER ", " MIT "), "MIT");
  EXPECT_EQ(license_display_name("unknown", std::nullopt), std::nullopt);
  // An identifier that is passed through keeps its capitals.
  EXPECT_EQ(license_display_name("Custom-X", std::nullopt), "Custom-X");
  EXPECT_TRUE(is_unknown_license(""));
  EXPECT_TRUE(is_unknown_license("UNKNOWN"));
  EXPECT_FALSE(is_unknown_license(" other"));  // callers trim first
}

}  // namespace
}  // namespace qb::models
