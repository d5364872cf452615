#pragma once
// Shard sums kept from one scan to the next, by each shard's stamps, with the two facts of
// config.json they were counted with (the layer count and the 4-bit packing): a rescan reads
// only the shards that changed, or all of a model whose layer count or packing changed.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fit/file_read.hpp"

namespace qb::fit {

class ShardMemo {
 public:
  // Looks sums up in `last` (a sealed memo, or none) and keeps every one this scan uses. A
  // shard whose change time is not before keep_before_ns is read but not kept: a write within
  // the clock's granularity of that time could leave its stamps as they are.
  ShardMemo(std::shared_ptr<const ShardMemo> last, std::int64_t keep_before_ns);
  ~ShardMemo();
  ShardMemo(const ShardMemo&) = delete;
  ShardMemo& operator=(const ShardMemo&) = delete;

  // Keeps the last memo's sums of a shard this scan does not read (its model is described from
  // the last scan).
  void carry(const FileStamp& stamp);
  // Lets go of the last memo once the scan is done (so memos never chain); nothing is added to
  // a sealed memo.
  void seal();
  std::size_t kept() const;    // shards this memo holds
  std::size_t reused() const;  // shards taken from the last memo
  std::size_t read() const;    // shards read

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::fit
