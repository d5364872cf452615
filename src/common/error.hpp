#pragma once
// An error a caller may branch on: its kind beside the text that goes on the wire. Callers
// ask the kind, never the words; the text stays exactly what the user is shown.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

enum class ErrorKind {
  Other,        // nothing to branch on: the text says it all
  NotFound,     // no such command, record or file
  InvalidArgs,  // a call's arguments could not be read
  Forbidden,    // refused by a rule (permission set, opener scope), not broken
  Cancelled,    // stopped on request
  Internal,     // a fault of ours (a body threw)
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  Error() = default;
  // A plain text error converts implicitly: most errors have nothing to branch on.
  Error(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Error(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  bool is(ErrorKind k) const { return kind == k; }
  friend bool operator==(const Error& e, std::string_view t) { return e.text == t; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }
};

}  // namespace qb
