#pragma once
// Shared by the documents and the key readers; not part of the module's interface.
#include <optional>
#include <string>
#include <string_view>

namespace qb::config::detail {

// A secret's stored entry; a failed lookup counts as no entry. With for_page, the outcome
// is remembered: a save must not delete an entry the page's last load could not see.
std::optional<std::string> lookup_secret(std::string_view key, bool for_page = false);

}  // namespace qb::config::detail
