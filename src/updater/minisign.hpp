#pragma once
// Minisign-format Ed25519 signatures: the public key and signature texts as the updater
// gets them (each the base64 of the whole file), checked before anything is installed.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct SignatureFile {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the file; "Ed": over the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict base64 (standard alphabet, padding required, no white space); none when malformed.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The base64 of a two-line minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
// The base64 of a four-line minisign signature file.
std::expected<SignatureFile, std::string> parse_signature(std::string_view base64_text);

// Incremental BLAKE2b-512, fed while the package streams in.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  void* ctx_;
};

// What verification reads of the package: its BLAKE2b-512, and the whole bytes on demand
// (only the legacy form needs them).
struct PackageDigest {
  std::array<std::uint8_t, 64> blake2b{};
  std::function<std::expected<std::string, std::string>()> whole;
};

// Key ids must match; the signature must hold over the package and the global signature over
// the signature and the trusted comment. Any failure is an error text.
std::expected<void, std::string> verify_package(const PublicKey& key, const SignatureFile& sig,
                                                const PackageDigest& package);
// The same over bytes in memory.
std::expected<void, std::string> verify_bytes(const PublicKey& key, const SignatureFile& sig,
                                              std::string_view bytes);

}  // namespace qb::updater
