/*
 * Wraps one OpenSSL digest context that is started on construction, fed piece by piece and read
 * out once as hex; sha256_file runs a whole file through it in reads of up to 1 MiB.
 */
#include "download/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.hpp"

namespace qb::download {

Sha256::Sha256() {
  reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::reset() {
  // The context is allocated once and reused by later resets.
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

void Sha256::update(const void* d, std::size_t n) {
  EVP_DigestUpdate(ctx_, d, n);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f gives '3' and then 'f'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string sha256_file(const std::filesystem::path& p) {
  Sha256 sha;
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

}  // namespace qb::download
