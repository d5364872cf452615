/*
 * Turns the licence declared in a model card's front matter into a short label.
 * read_readme_license cuts the head of README.md into lines, picks the license and license_name
 * values from unindented lines between the "---" marks, and passes them to license_display_name.
 * That function falls back on the name when the licence says nothing, then maps known ids to
 * labels and returns others as written. No YAML parser is involved: only these two keys are read,
 * each from a single line.
 */
#include "models/license.hpp"

#include <array>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "fit/file_read.hpp"

namespace qb::models {
namespace {

// Front matter longer than this is cut: keys past the limit are not seen, and a missing closing
// "---" is no error.
constexpr std::uint64_t kCardBytes = 16384;

// Ids have to be lower case here, as the lookup compares them with a lower-cased key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kLicenses = {{
    {"mit", "MIT"},
    {"apache-2.0", "Apache 2.0"},
    {"gemma", "Gemma Terms"},
    {"llama2", "Llama 2 Community"},
    {"llama3", "Llama 3 Community"},
    {"llama3.1", "Llama 3.1 Community"},
    {"llama3.2", "Llama 3.2 Community"},
    {"llama3.3", "Llama 3.3 Community"},
    {"llama4", "Llama 4 Community"},
    {"cc0-1.0", "CC0 1.0"},
    {"cc-by-4.0", "CC BY 4.0"},
    {"cc-by-sa-4.0", "CC BY-SA 4.0"},
    {"cc-by-nc-4.0", "CC BY-NC 4.0"},
    {"cc-by-nc-sa-4.0", "CC BY-NC-SA 4.0"},
    {"bsd-2-clause", "BSD 2-Clause"},
    {"bsd-3-clause", "BSD 3-Clause"},
    {"gpl-3.0", "GPL 3.0"},
    {"lgpl-3.0", "LGPL 3.0"},
    {"agpl-3.0", "AGPL 3.0"},
    {"mpl-2.0", "MPL 2.0"},
    {"artistic-2.0", "Artistic 2.0"},
    {"openrail", "OpenRAIL"},
    {"openrail++", "OpenRAIL++"},
    {"bigscience-openrail-m", "BigScience OpenRAIL-M"},
    {"creativeml-openrail-m", "CreativeML OpenRAIL-M"},
    {"apple-ascl", "Apple ASCL"},
    {"apple-amlr", "Apple AMLR"},
    {"deepfloyd-if-license", "DeepFloyd IF License"},
    {"nvidia-open-model-license", "NVIDIA Open Model License"},
    {"nvidia-software-and-model-evaluation-license", "NVIDIA Eval License"},
}};

// Trimmed, stripped of any mix of quotes at both ends, trimmed again.
std::string clean_value(std::string_view v) {
  // The second trim matters for a value with blanks inside its quotes, which come to light only
  // once the quotes are off.
  v = text::trim(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(text::trim(v));
}

// The line must not be empty. U+00A0, for example, is C2 A0: the lead byte gives 2, and (2 << 6) |
// 0x20 makes 0xA0.
bool starts_with_space(std::string_view line) {
  // The text is valid UTF-8 here (decoded lossily), so the first code point decodes.
  auto c0 = static_cast<unsigned char>(line[0]);
  char32_t c = c0;
  std::size_t len = 1;
  if (c0 >= 0xF0) {
    c = c0 & 0x07, len = 4;
  } else if (c0 >= 0xE0) {
    c = c0 & 0x0F, len = 3;
  } else if (c0 >= 0xC0) {
    c = c0 & 0x1F, len = 2;
  }
  for (std::size_t i = 1; i < len && i < line.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(line[i]) & 0x3F);
  }
  return text::is_unicode_space(c);
}

}  // namespace

bool is_unknown_license(std::string_view t) {
  return t.empty() || text::iequals_ascii(t, "unknown") || text::iequals_ascii(t, "other");
}

std::optional<std::string> license_display_name(std::string_view license,
                                                std::optional<std::string_view> license_name) {
  std::string_view t = text::trim(license);
  // "other" with the name "llama3.1" gives "Llama 3.1 Community"; with an unlisted name such as
  // "My-Terms" it gives that text in its own case.
  if (is_unknown_license(t)) t = text::trim(license_name.value_or(""));
  if (is_unknown_license(t)) return std::nullopt;
  std::string key = text::ascii_lower(t);
  for (const auto& [id, display] : kLicenses) {
    if (id == key) return std::string(display);
  }
  return std::string(t);
}

std::optional<std::string> read_readme_license(const std::filesystem::path& dir) {
  auto raw = fit::read_regular_file(dir / "README.md", kCardBytes);
  if (!raw) return std::nullopt;
  std::string card = text::lossy_utf8(*raw);

  std::vector<std::string_view> lines;
  std::string_view rest = card;
  while (true) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty() || text::trim(lines[0]) != "---") return std::nullopt;

  std::optional<std::string> license, name;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (text::trim(line) == "---") break;
    // Indented lines belong to a nested value, so a "license:" inside one is not taken for the
    // card's own.
    if (line.empty() || starts_with_space(line)) continue;
    if (line.starts_with("license:")) {
      // A repeated key overwrites the earlier value. An empty value, as before a list, leaves
      // license set but blank, and the name then decides.
      license = clean_value(line.substr(8));
    } else if (line.starts_with("license_name:")) {
      name = clean_value(line.substr(13));
    }
  }
  if (!license) return std::nullopt;
  return license_display_name(*license,
                              name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace qb::models
