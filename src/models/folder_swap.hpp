#pragma once
// Replacing a model folder so that a crash at any moment leaves models/{id} either the old
// folder whole or the new one whole. The new folder is assembled beside it under a dot name
// (a download's ".materialize-{id}", a conversion's ".convert-{id}"); the swap then
//   1. renames models/{id} aside to ".replaced.materialize-{id}" (or ".replaced.convert-{id}"),
//   2. renames the new folder to models/{id},
//   3. removes the old one.
// A crash between the steps leaves the aside name behind, and the recovery (run by every scan
// and before the next swap of the id) finishes the swap or rolls it back.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::models {

enum class SwapSource { Download, Conversion };

// models/".materialize-{id}" or models/".convert-{id}".
std::filesystem::path swap_incoming(const std::filesystem::path& models, SwapSource src,
                                    std::string_view id);

struct SwapError {
  enum class Step { Aside, MoveIn } step = Step::Aside;
  std::error_code ec;
};

// Moves the incoming folder of `src` in as models/{id} (a link there is moved and removed as
// a link, never followed). On a failed move-in the old folder is put back.
std::expected<void, SwapError> swap_in_model_dir(const std::filesystem::path& models,
                                                 std::string_view id, SwapSource src);

// Finishes or rolls back interrupted swaps: of every model, or of one id. An aside with the
// model folder in place is removed; with the folder missing, a complete incoming folder is
// moved in (a conversion's must hold its index file), else the aside goes back.
void recover_model_swaps(const std::filesystem::path& models);
void recover_model_swap(const std::filesystem::path& models, std::string_view id);

}  // namespace qb::models
