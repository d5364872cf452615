#pragma once
// The model library commands' bodies: import (a directory link), delete, open and the
// catalog override.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::models {

// Ends a running kernel warm-up of a model (the engine side's, handed in by app/).
using WarmupCanceller = std::function<void(std::string_view id)>;

// Removes the entry id, else "{id}.gguf": a link is only unlinked, a directory removed with
// its contents (links inside are not followed), a file removed.
std::expected<void, std::string> remove_model(const std::filesystem::path& models_dir,
                                              std::string_view id);
// validate_model_id, cancel_warmup (when given), remove_model.
std::expected<void, std::string> delete_model(const std::filesystem::path& models_dir,
                                              std::string_view id,
                                              const WarmupCanceller& cancel_warmup);

// Links source into the models directory under the new id (never copies).
std::expected<std::string, std::string> import_model_dir(const std::filesystem::path& models_dir,
                                                         std::string_view source,
                                                         std::optional<std::string_view> name);
// One symbolic link at link_path pointing at the canonical source.
std::expected<void, std::string> link_model_dir(const std::filesystem::path& canonical_source,
                                                const std::filesystem::path& link_path);
void remove_import_link(const std::filesystem::path& link_path);

// The text of models.json, or none when it is missing or a directory.
std::expected<std::optional<std::string>, std::string> catalog_override(
    const std::filesystem::path& models_dir);

// Checks that the path exists, then hands it to the opener (the file manager).
using Opener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
std::expected<void, std::string> open_path(std::string_view path, const Opener& opener);

// The last component of a path as sent ("a/b/" and "a/b/." give "b"); none for "/" or "..".
std::optional<std::string> last_path_component(std::string_view path);

}  // namespace qb::models
