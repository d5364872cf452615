#pragma once
// SHA-256 of downloaded files: the digest a transfer feeds on its receiving thread (hashing
// runs at memory speed, far above any link; a thread beside it cost a wake-up per piece), and
// a file's digest.
#include <openssl/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qb::download {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* d, std::size_t n);
  // Lower-case hex; the digest must be reset before it is used again.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// Lower-case hex SHA-256 of a file; empty when it cannot be opened (tests and tools).
std::string sha256_file(const std::filesystem::path& p);

}  // namespace qb::download
