#pragma once
// A few byte buffers whose storage is kept for later messages, so a steady
// stream of messages reuses storage instead of allocating. Only buffers with
// storage, and no larger than the owner's largest message, are kept: one grown
// for a rare large message is let go rather than held for good.
//
// Threads: none of its own; the owner guards it. Never allocates once made.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/queue_ring.h"

namespace bridge {

class SpareBuffers {
 public:
  SpareBuffers(size_t count, size_t largest) : count_(count), largest_(largest), ring_(count) {}

  // Keeps `buffer`'s storage (leaving `buffer` empty); false, untouched, when
  // enough are kept or it has none or too much.
  bool keep(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > largest_ || ring_.size() >= count_) return false;
    buffer.clear();
    ring_.push_back(std::move(buffer));
    return true;
  }

  // Moves a kept buffer, empty, into `out`; false, untouched, when none is kept.
  bool take(std::vector<uint8_t>& out) {
    if (ring_.empty()) return false;
    out = std::move(ring_.front());
    ring_.pop_front();
    return true;
  }

  size_t size() const { return ring_.size(); }

 private:
  const size_t count_;
  const size_t largest_;
  QueueRing<std::vector<uint8_t>> ring_;
};

}  // namespace bridge
