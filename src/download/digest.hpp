#pragma once
// SHA-256 of downloaded files: a plain digest, one streamed on a thread of its own, and a
// file's digest.
#include <openssl/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "download/side_thread.hpp"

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

// The digest of a streamed file, computed on a thread of its own: the receiving thread only
// copies each piece into a reused buffer, so hashing (the largest cost per byte) runs beside
// the socket reads and the writes instead of between them. Without a thread it hashes inline.
class StreamSha256 {
 public:
  StreamSha256();
  StreamSha256(const StreamSha256&) = delete;
  StreamSha256& operator=(const StreamSha256&) = delete;

  void update(const char* d, std::size_t n);
  void reset();
  std::string hex();

 private:
  void step(SideThread::Lock& lk);

  Sha256 sha_;  // touched by the thread only while pieces are queued or a step runs
  std::deque<std::string> pieces_;
  std::vector<std::string> spare_;
  std::size_t queued_ = 0;
  SideThread side_;  // last: joined before the rest goes
};

// Lower-case hex SHA-256 of a file; empty when it cannot be opened (tests and tools).
std::string sha256_file(const std::filesystem::path& p);

}  // namespace qb::download
