#pragma once
// The page's documents that could not be read are kept before anything replaces them: a hand
// edit with one stray comma must not cost every setting or the whole usage ledger.
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// The copies kept by one application that its page has not been told of yet.
class KeptCopies {
 public:
  // Keeps the bytes of a document that cannot be read beside it (private, like the
  // document), unless its newest copy already holds them, and notes it for the page.
  // Answers the copy. Error: "failed to keep a copy of {document}: {cause}".
  std::expected<std::filesystem::path, std::string> keep(std::string_view kind,
                                                         const std::filesystem::path& document,
                                                         std::string_view bytes);
  // The documents found unreadable that the page has not been told of: each (document,
  // copy) is answered once.
  std::vector<UnreadableDocument> take();

 private:
  void note(std::string_view kind, const std::filesystem::path& document,
            const std::filesystem::path& copy);

  std::mutex mu_;  // also keeps two writers from choosing, pruning or naming copies at once
  std::vector<UnreadableDocument> pending_;
  std::set<std::pair<std::string, std::string>> told_;
};

}  // namespace qb::config
