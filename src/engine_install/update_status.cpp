/*
 * Decides whether an engine update can be offered. check_engine_update compares the wheel names
 * resolved now with the marker file that the installer writes after a successful run. Without a
 * marker it compares the engine's reported version with those names, and a match writes the marker
 * so that later checks can compare names directly.
 */
#include "engine_install/update_status.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "config/text_file.hpp"
#include "platform/user_dirs.hpp"

namespace qb::engine_install {

Json write_engine_update_status(const EngineUpdateStatus& s) {
  Json out = Json::object();
  out["known"] = s.known;
  out["update_available"] = s.update_available;
  out["installed"] = s.installed;
  out["latest"] = s.latest;
  return out;
}

std::optional<std::filesystem::path> wheels_marker_path() {
  auto base = platform::xdg_data_home();
  if (base.empty()) return std::nullopt;
  return base / "Quillberg" / "desktop-engine-wheels.txt";
}

std::optional<std::pair<std::string, std::string>> read_wheels_marker() {
  auto path = wheels_marker_path();
  if (!path) return std::nullopt;
  auto text = config::read_text_file(*path);
  if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = **text;
  while (names.size() < 2 && !rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    // A last line without a newline leaves rest empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (names.size() < 2) return std::nullopt;
  return std::pair{std::move(names[0]), std::move(names[1])};
}

std::expected<void, std::string> write_wheels_marker(std::string_view runtime,
                                                     std::string_view kernel) {
  auto path = wheels_marker_path();
  if (!path) return std::unexpected("no local data dir");
  return config::write_file_atomic(*path, fmt::format("{}\n{}\n", runtime, kernel));
}

// Version 1.2.0+gabc matches a runtime name starting "quillberg-1.2.0%2Bgabc-" once %2B is decoded
// to "+", together with a kernel name containing ".gabc-". The closing dash keeps 1.2.0 from
// matching 1.2.01.
bool version_matches_wheels(std::string_view v, std::string_view runtime, std::string_view kernel) {
  std::string name(runtime);
  for (std::size_t at = name.find("%2B"); at != std::string::npos; at = name.find("%2B", at + 1))
    name.replace(at, 3, "+");
  bool runtime_match = std::string_view(name).starts_with(fmt::format("quillberg-{}-", v));
  auto g = v.find("+g");
  // A version without a "+g" part has no hash to look for, so the runtime name alone decides.
  if (g == std::string_view::npos) return runtime_match;
  auto hash = v.substr(g + 2);
  // Cuts at a second "+g": from "+gabc+gdef" only "abc" is kept.
  hash = hash.substr(0, hash.find("+g"));
  return runtime_match && kernel.find(fmt::format(".g{}-", hash)) != std::string_view::npos;
}

EngineUpdateStatus check_engine_update(const UpdateCheckSources& src) {
  EngineUpdateStatus out;
  std::expected<EngineWheels, std::string> wheels =
      src.resolve ? src.resolve() : std::unexpected(std::string("no resolver"));
  auto marker = read_wheels_marker();
  if (!wheels) {
    // The installed names are still reported when the lookup fails, while latest stays empty and
    // known false.
    if (marker) out.installed = {marker->first, marker->second};
    return out;
  }
  auto runtime = wheel_file_name(wheels->runtime_url);
  auto kernel = wheel_file_name(wheels->kernel_cache_url);
  out.latest = {runtime, kernel};
  if (marker) {
    out.installed = {marker->first, marker->second};
    // Names are compared for equality, not by age: a difference in either one counts as an update,
    // even if the published wheel is older.
    out.update_available = !(marker->first == runtime && marker->second == kernel);
    out.known = true;
    return out;
  }
  auto version = src.engine_version ? src.engine_version() : std::nullopt;
  // The latest names are already filled in, but with no version to compare, known stays false.
  if (!version) return out;
  out.installed = {*version};
  bool match = version_matches_wheels(*version, runtime, kernel);
  // A failed write only means the next query compares by version again.
  if (match) (void)write_wheels_marker(runtime, kernel);
  out.update_available = !match;
  out.known = true;
  return out;
}

}  // namespace qb::engine_install
