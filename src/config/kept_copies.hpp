#pragma once
// The page's documents that could not be read are kept before anything replaces them: a hand
// edit with one stray comma must not cost every setting or the whole usage ledger.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::config {

// Copies kept per document; the oldest beyond it are deleted when a new one is kept.
inline constexpr std::size_t kKeptUnreadableCopies = 3;

// The infix of a copy's name: "<document>.unreadable-<UTC time>".
inline constexpr std::string_view kUnreadableInfix = ".unreadable-";

struct UnreadableDocument {
  std::string kind;  // "settings", "usage" or "session"
  std::filesystem::path document;
  std::filesystem::path copy;
};

// Keeps the bytes of a document that cannot be read beside it (private, like the document),
// unless its newest copy already holds them, and notes it for the page. Answers the copy.
// Error: "failed to keep a copy of {document}: {cause}".
std::expected<std::filesystem::path, std::string> keep_unreadable_copy(
    std::string_view kind, const std::filesystem::path& document, std::string_view bytes);

// The documents found unreadable that the page has not been told of: each (document, copy)
// is answered once per process.
std::vector<UnreadableDocument> take_unreadable_documents();

}  // namespace qb::config
