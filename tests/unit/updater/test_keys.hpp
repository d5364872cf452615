#pragma once
// A minisign-format key pair made by the test, and signatures over packages in both forms.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "updater/minisign.hpp"

namespace qb::updater::testing {

struct SignOptions {
  bool prehashed = true;
  std::string trusted_comment = "timestamp:1765843200\tfile:quillberg-desktop.deb";
  // Faults a test injects into the signature it writes.
  std::string algorithm;       // overrides "ED"/"Ed"
  bool alter_comment = false;  // the trusted comment changed after signing
  bool alter_key_id = false;   // another key id in the signature line
};

class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey_) != 1)
      throw std::runtime_error("ed25519 keygen failed");
    EVP_PKEY_CTX_free(ctx);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
  }
  ~TestKey() { EVP_PKEY_free(pkey_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // Another key under the same id: a forged signature that only the key itself can tell.
  void copy_id_from(const TestKey& other) { key_id_ = other.key_id_; }

  // The base64 of the two-line public-key file.
  std::string public_key_text() const {
    std::array<unsigned char, 32> pk{};
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(pkey_, pk.data(), &len);
    std::string raw = "Ed" + id_bytes() + std::string(reinterpret_cast<char*>(pk.data()), 32);
    return base64_encode("untrusted comment: minisign public key " + id_hex() + "\n" +
                         base64_encode(raw) + "\n");
  }

  // The base64 of a four-line signature file over data.
  std::string sign(const std::string& data, const SignOptions& o = {}) const {
    std::string signed_over = data;
    if (o.prehashed) {
      Blake2b512 h;
      h.update(data);
      auto d = h.finish();
      signed_over.assign(reinterpret_cast<const char*>(d.data()), d.size());
    }
    std::string sig = raw_sign(signed_over);
    std::string alg = !o.algorithm.empty() ? o.algorithm : (o.prehashed ? "ED" : "Ed");
    std::string id = id_bytes();
    if (o.alter_key_id) id[0] = static_cast<char>(id[0] ^ 0x5a);
    std::string global = raw_sign(sig + o.trusted_comment);
    std::string comment = o.alter_comment ? o.trusted_comment + " (edited)" : o.trusted_comment;
    return base64_encode("untrusted comment: signature from minisign secret key\n" +
                         base64_encode(alg + id + sig) + "\ntrusted comment: " + comment + "\n" +
                         base64_encode(global) + "\n");
  }

 private:
  std::string id_bytes() const {
    return std::string(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  }
  std::string id_hex() const {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
      out += hex[key_id_[i] >> 4];
      out += hex[key_id_[i] & 15];
    }
    return out;
  }
  std::string raw_sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<unsigned char, 64> sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1)
      throw std::runtime_error("ed25519 sign failed");
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig.data()), len);
  }

  EVP_PKEY* pkey_ = nullptr;
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace qb::updater::testing
