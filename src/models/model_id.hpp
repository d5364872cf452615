#pragma once
// The one check of a model id before it names an entry of the models directory.
#include <expected>
#include <string>
#include <string_view>

namespace qb::models {

// Reads nothing from disk. Errors: "model id must not be empty", "invalid model id {}: ...".
std::expected<void, std::string> validate_model_id(std::string_view id);

}  // namespace qb::models
