#pragma once
// A first-in first-out queue over one circular array. Unlike std::deque, which
// frees and allocates a node as its front moves along, it allocates only when it
// holds more than ever before: a queue that fills and empties at a steady pace
// allocates nothing once it has reached its working size.
//
// Threads: none of its own; the owner guards it as it would a std::deque.
#include <cstddef>
#include <utility>
#include <vector>

namespace bridge {

template <typename T>
class QueueRing {
 public:
  explicit QueueRing(size_t initialCapacity = 16) : slots_(initialCapacity < 1 ? 1 : initialCapacity) {}

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return slots_[(head_ + count_ - 1) % slots_.size()]; }

  // May allocate (and throw std::bad_alloc) only when the ring is full; the
  // queue is then unchanged.
  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
  }

  // Leaves a moved-from value in the freed slot; it is overwritten by a later push.
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

  // Empties the queue and frees what its elements hold.
  void clear() {
    for (T& slot : slots_) slot = T();
    head_ = count_ = 0;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace bridge
