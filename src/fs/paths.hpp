#pragma once
// Where the models and the qb tool are, PATH search, free space and the small file
// commands of the page. The resolvers never fail: each unusable choice falls through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::fs {

// QUILLBERG_MODELS_DIR (non-empty), else the models_dir setting, else
// QUILLBERG_DEFAULT_MODELS_DIR (non-empty), else home_dir()/.quillberg/models. The folder
// may not exist.
std::filesystem::path resolve_models_dir();

// Which of those gave the folder: the page tells the user when the environment overrides
// the folder they chose.
enum class ModelsDirSource { Env, Settings, Default };
struct ModelsDir {
  std::filesystem::path path;
  ModelsDirSource source = ModelsDirSource::Default;
};
ModelsDir resolve_models_dir_with_source();
// "env", "settings" or "default".
std::string_view models_dir_source_name(ModelsDirSource s);
// QUILLBERG_QB_BIN (not blank), else the qb-bin.txt record when it names an existing
// regular file, else the bare name "qb".
std::filesystem::path resolve_qb_binary();
// True when a PATH folder holds an executable regular file of that name. Names holding
// "/" are not searched.
bool find_on_path(std::string_view name);
// The resolved qb tool: checked directly when it is a path, else searched on PATH.
bool is_qb_present();

struct DirListing {
  std::string path;                   // canonical
  std::optional<std::string> parent;  // null at "/"
  std::vector<std::string> dirs;      // sub-folder names (no links), case-insensitively sorted
};
// An empty path means HOME, else "/". Error: "{path}: {cause}".
std::expected<DirListing, std::string> list_directory(std::string_view path);

// Creates or truncates and writes; creates no folder. Error: "failed to write {path}: {}".
std::expected<void, std::string> write_text_file(std::string_view path, std::string_view contents);

// $XDG_DATA_HOME/Quillberg/qb-bin.txt, else ~/.local/share/Quillberg/qb-bin.txt.
std::filesystem::path qb_bin_record_path();
// The first non-blank trimmed line of qb-bin.txt (BOMs skipped); none when missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_qb_bin_record();

}  // namespace qb::fs
