/*
 * Checks an update package against an Ed25519 signature in the minisign format, using OpenSSL for
 * the cryptography. Key and signature arrive as base64 of a whole text file whose data lines are
 * base64 again, so the two parsers decode twice before copying fixed-size fields out. Verification
 * then takes those parsed values and compares key ids, checks the package signature and finally
 * the signature over the trusted comment. The package is represented by its BLAKE2b digest, plus a
 * callback that supplies all its bytes for signatures made over the raw content.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qb::updater {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

int b64_value(char c) {
  auto p = kAlphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// The lines of a decoded file: "\n" separated (a "\r" before it dropped), the last newline
// optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline adds no line, but a blank line counts as one, so an extra blank line at the
  // end makes the parsers' line counts fail. The views point into text, which must outlive them.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads exactly N bytes without checking, so callers must first make sure that from is that long.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Expects 64 bytes at sig. A setup failure in OpenSSL gives false, just like a mismatch.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const void* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. It also takes the message in
  // one call rather than in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so the
  // result is compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
}

}  // namespace

// Strict decoding: whitespace, missing padding and characters outside the alphabet are refused,
// and empty text gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character after padding within the group, as in "QQ=A", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "QUI=" gives 16, 20, 8 and 0, which pack to 0x414200: the bytes "AB" and a zero low byte.
    // "QUJ=" packs to 0x414240, and the check below refuses it for the leftover 0x40.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Bits below the last byte must be zero, or two texts would decode the same.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned comes before the shift, or a byte of 0x80 and above could be
    // sign-extended into the higher bits.
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    const std::size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // Missing input bytes become padding: the single byte "A" is 0x410000 and gives "QQ==".
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid updater public key: " + std::string(why));
  };
  if (base64_text.empty()) return fail("none was set for this build");
  auto text = base64_decode(base64_text);
  if (!text) return fail("not base64");
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("not a key file");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte key. This check is
  // what makes the fixed offsets below valid.
  if (!raw || raw->size() != 42) return fail("the key line is malformed");
  if (raw->substr(0, 2) != "Ed") return fail("unsupported key algorithm");
  PublicKey k;
  copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

std::expected<SignatureFile, std::string> parse_signature(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid update signature: " + std::string(why));
  };
  auto text = base64_decode(base64_text);
  if (!text) return fail("not base64");
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("not a signature file");
  auto raw = base64_decode(lines[1]);
  // 74 bytes: the 2-byte tag, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74) return fail("the signature line is malformed");
  SignatureFile s;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The tags differ only in case: "ED" means the signature covers the BLAKE2b-512 digest of the
  // package, "Ed" the package bytes themselves.
  if (alg == "ED")
    s.prehashed = true;
  else if (alg != "Ed")
    return fail("unsupported signature algorithm");
  copy_into(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(s.signature, std::string_view(*raw).substr(10, 64));
  // Kept without its prefix because the global signature covers just the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature is malformed");
  copy_into(s.global_signature, *global);
  return s;
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_blake2b512(), nullptr);
}
Blake2b512::~Blake2b512() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
// May be called repeatedly, so a large package can be hashed piece by piece.
void Blake2b512::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Ends the hash; the object must not be updated or finished again afterwards.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::expected<void, std::string> verify_package(const PublicKey& key, const SignatureFile& sig,
                                                const PackageDigest& package) {
  // The id only tells which key was meant and gives a clearer message; the signature checks below
  // decide.
  if (sig.key_id != key.key_id) {
    return std::unexpected(
        "the update was signed with another key than this build trusts; nothing was installed");
  }
  bool ok = false;
  if (sig.prehashed) {
    ok = ed25519_verify(key, sig.signature.data(), package.blake2b.data(), package.blake2b.size());
  } else {
    if (!package.whole) return std::unexpected("the update package could not be read");
    // Loads the full package, which a prehashed signature avoids.
    auto bytes = package.whole();
    if (!bytes) return std::unexpected(bytes.error());
    ok = ed25519_verify(key, sig.signature.data(), bytes->data(), bytes->size());
  }
  if (!ok) {
    return std::unexpected(
        "the update package does not match its signature; nothing was installed");
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), global.data(), global.size())) {
    return std::unexpected(
        "the update signature's trusted comment does not verify; nothing was installed");
  }
  return {};
}

std::expected<void, std::string> verify_bytes(const PublicKey& key, const SignatureFile& sig,
                                              std::string_view bytes) {
  Blake2b512 h;
  h.update(bytes);
  // The callback copies the bytes only if an unhashed signature asks for them. It holds a view,
  // which is valid because d doesn't outlive this call.
  PackageDigest d{h.finish(), [bytes]() -> std::expected<std::string, std::string> {
                    return std::string(bytes);
                  }};
  return verify_package(key, sig, d);
}

}  // namespace qb::updater
