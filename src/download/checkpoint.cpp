/*
 * Records durable offsets for a part file one at a time: request() overwrites a single pending
 * slot, the side thread empties it in step(), and the first error sticks and turns later requests
 * away.
 */
#include "download/checkpoint.hpp"

#include "download/staging.hpp"

namespace qb::download {

Checkpointer::Checkpointer(int fd, std::filesystem::path part) : fd_(fd), part_(std::move(part)) {}

bool Checkpointer::request(std::uint64_t pos) {
  if (!side_ && !inline_) {
    side_ = std::make_unique<SideThread>(
        "qb-dl-commit", [this] { return pending_.has_value(); },
        [this](SideThread::Lock& lk) { step(lk); });
    if (!side_->running()) {
      side_.reset();
      inline_ = true;
    }
  }
  if (inline_) {
    if (error_) return false;
    if (auto c = commit_offset(fd_, part_, pos); !c) error_ = c.error();
    return !error_;
  }
  SideThread::Lock lk(side_->mutex());
  if (error_) return false;
  pending_ = pos;
  side_->wake();
  return true;
}

std::optional<std::string> Checkpointer::finish() {
  if (!side_) return error_;
  SideThread::Lock lk(side_->mutex());
  side_->wait_idle(lk);
  return error_;
}

void Checkpointer::step(SideThread::Lock& lk) {
  const auto pos = *pending_;
  // The slot is emptied before the lock is dropped, so an offset that request() stores during the
  // commit survives for the next step.
  pending_.reset();
  lk.unlock();
  auto c = commit_offset(fd_, part_, pos);
  lk.lock();
  if (!c && !error_) error_ = c.error();
}

}  // namespace qb::download
