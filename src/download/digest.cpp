#include "download/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace qb::download {

namespace {

constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
constexpr std::size_t kSpares = 64;

}  // namespace

Sha256::Sha256() {
  reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::reset() {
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
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

StreamSha256::StreamSha256()
    : side_(
          "qb-dl-hash", [this] { return !pieces_.empty(); },
          [this](SideThread::Lock& lk) { step(lk); }) {}

void StreamSha256::update(const char* d, std::size_t n) {
  if (!side_.running()) return sha_.update(d, n);
  SideThread::Lock lk(side_.mutex());
  if (queued_ >= kMaxQueued) side_.wait(lk, [&] { return queued_ < kMaxQueued; });
  std::string piece;
  if (!spare_.empty()) {
    piece = std::move(spare_.back());
    spare_.pop_back();
  }
  piece.assign(d, n);
  queued_ += n;
  // The thread only sleeps on an empty queue: wake it only then.
  const bool wake = pieces_.empty();
  pieces_.push_back(std::move(piece));
  if (wake) side_.wake();
}

void StreamSha256::reset() {
  SideThread::Lock lk(side_.mutex());
  side_.wait_idle(lk);
  sha_.reset();
}

std::string StreamSha256::hex() {
  SideThread::Lock lk(side_.mutex());
  side_.wait_idle(lk);
  return sha_.hex();
}

void StreamSha256::step(SideThread::Lock& lk) {
  std::deque<std::string> batch;
  batch.swap(pieces_);
  lk.unlock();
  std::size_t bytes = 0;
  for (const auto& p : batch) {
    sha_.update(p.data(), p.size());
    bytes += p.size();
  }
  lk.lock();
  queued_ -= bytes;
  for (auto& p : batch) {
    if (spare_.size() >= kSpares) break;
    spare_.push_back(std::move(p));
  }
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
