#pragma once
// The latest edit of each of a fixed number of parameters, waiting for the side
// that hands edits to the plug-in. Within one block every edit lands at its
// start and the latest wins, so one value per parameter says all.
//
// Whether an edit is still owed to the plug-in is told by counts rather than
// by a flag set around the take, which an edit landing between a look and the
// take would slip past: each put is counted after it is marked, the taker
// reads the count before its take (puts) and, once the block or flush that
// carried what it took has returned, records it as applied.
//
// Threads: put and owed from any thread, any number of them; puts, take, keep
// and applied from one thread at a time (whoever holds the processing
// exclusion). None of them allocates, locks or waits; construction allocates.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/param_dirty_set.h"

namespace bridge {

class PendingEdits {
 public:
  explicit PendingEdits(size_t count) : values_(new std::atomic<double>[count == 0 ? 1 : count]), waiting_(count) {
    for (size_t i = 0; i < count; ++i) values_[i].store(0.0, std::memory_order_relaxed);
  }

  size_t size() const { return waiting_.size(); }

  // Any thread. The value is stored before it is marked: a take that finds the
  // mark reads it or a newer one. Indexes outside the set are ignored.
  void put(size_t index, double value) {
    if (index >= size()) return;
    values_[index].store(value, std::memory_order_relaxed);
    waiting_.mark(index);
    // Counted after the mark: a take after a read of the count sees the mark.
    puts_.fetch_add(1);
  }

  // The taker, before its take: every edit counted here is marked, or taken.
  uint64_t puts() const { return puts_.load(); }

  // The taker, once what was put up to `mark` (read by puts before the take)
  // has reached the plug-in.
  void applied(uint64_t mark) { applied_.store(mark); }

  // Any thread. An edit waits, or one put before now has not been applied:
  // a block has taken it and not returned, or it came after the block's count.
  bool owed() const {
    if (waiting_.any()) return true;
    const uint64_t done = applied_.load();
    return done != puts_.load();
  }

  // Whether an edit may be waiting; a cheap look before a take.
  bool any() const { return waiting_.any(); }

  // Calls fn(index, value) for each waiting edit, lowest index first, and
  // leaves none waiting; returns how many.
  template <typename Fn>
  size_t take(Fn&& fn) {
    return waiting_.take([&](size_t index) { fn(index, values_[index].load(std::memory_order_relaxed)); });
  }

  // An edit just taken waits again, its latest value with it (no room for it
  // this time).
  void keep(size_t index) { waiting_.mark(index); }

 private:
  std::unique_ptr<std::atomic<double>[]> values_;
  ParamDirtySet waiting_;
  std::atomic<uint64_t> puts_{0};
  std::atomic<uint64_t> applied_{0};
};

}  // namespace bridge
