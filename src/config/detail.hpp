#pragma once
// Shared by the documents and the key readers; not part of the module's interface.
#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets.hpp"

namespace qb::config::detail {

// A secret's stored entry; a failed lookup counts as no entry.
std::optional<std::string> lookup_secret(platform::SecretStore& store, std::string_view key);

}  // namespace qb::config::detail
