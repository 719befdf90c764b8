#include "server/send_queue.h"

#include <cstring>
#include <utility>

namespace bridge {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

SendQueue::SendQueue(size_t slots, size_t slotBytes)
    : slotBytes_(slotBytes < kMaxServerFrameHeader ? kMaxServerFrameHeader : slotBytes) {
  const size_t count = powerOfTwoAtLeast(slots < 2 ? 2 : slots);
  mask_ = count - 1;
  slots_.reset(new Slot[count]);
  for (size_t i = 0; i < count; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  // Left uninitialised: pages are touched only as slots are used.
  storage_.reset(new uint8_t[count * slotBytes_]);
  handOff_.reset(new uint8_t[slotBytes_]);
}

SendQueue::Put SendQueue::put(uint8_t opcode, const uint8_t* payload, size_t size, bool counted) {
  uint8_t header[kMaxServerFrameHeader];
  const size_t headerSize = encodeFrameHeader(opcode, size, header);
  if (size > slotBytes_ - headerSize) return Put::TooLarge;
  const size_t total = headerSize + size;
  Claim claimed;
  const Put result = claim(counted, claimed);
  if (result != Put::Queued) return result;
  uint8_t* bytes = slotBytesAt(claimed.position);
  std::memcpy(bytes, header, headerSize);
  if (size != 0) std::memcpy(bytes + headerSize, payload, size);
  publish(claimed, total);
  return Put::Queued;
}

SendQueue::Put SendQueue::claim(bool counted, Claim& out) {
  uint64_t position = enqueue_.load(std::memory_order_relaxed);
  for (;;) {
    // A close frame stamped meanwhile changed the position too: the exchange
    // fails and the retry finds it.
    if (position & kClosed) return Put::Closed;
    Slot* slot = &slots_[position & mask_];
    const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(sequence - position);
    if (lag == 0) {
      // Another sender claiming this slot first makes the exchange fail and
      // hands back the newer position: retried, never waited for.
      if (enqueue_.compare_exchange_weak(position, position + 1)) {
        out = Claim{slot, position};
        return Put::Queued;
      }
    } else if (lag < 0) {
      // The slot a full lap back is still unwritten: the ring is full.
      if (counted) dropped_.fetch_add(1);
      return Put::Full;
    } else {
      position = enqueue_.load(std::memory_order_relaxed);
    }
  }
}

void SendQueue::publish(const Claim& claim, size_t total) {
  claim.slot->size = total;
  // Counted before the consumer can see it, so that its subtraction never
  // passes below zero.
  pending_.fetch_add(total);
  // Sequentially consistent, as is the consumer's look at it after it clears
  // its wake-up flag: either that look sees this slot, or the sender's test of
  // the flag that follows sees it clear and wakes the consumer.
  claim.slot->sequence.store(claim.position + 1);
}

void SendQueue::takeSpare(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  spares_.take(out);
}

uint64_t SendQueue::pushOwned(std::vector<uint8_t>&& frame, bool close) {
  const uint64_t size = frame.size();
  std::lock_guard<std::mutex> lock(mutex_);
  if (enqueue_.load() & kClosed) return pending_.load();
  const uint64_t pending = pending_.fetch_add(size) + size;
  try {
    list_.push_back(Owned{{}, close, 0});
  } catch (...) {
    pending_.fetch_sub(size);
    throw;
  }
  Owned& owned = list_.back();
  owned.bytes = std::move(frame);
  // Every ring slot claimed before this point goes out first; a close frame
  // lets no slot be claimed after it.
  owned.stamp = close ? enqueue_.fetch_or(kClosed) : enqueue_.load() & ~kClosed;
  listed_.fetch_add(1);
  return pending;
}

bool SendQueue::tryAcquireWriter() { return !writer_.exchange(true); }

bool SendQueue::idle() const { return !waiting() && !(enqueue_.load() & kClosed); }

bool SendQueue::releaseWriter() {
  writer_.store(false);
  return waiting();
}

void SendQueue::handOff(const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t size,
                        size_t written) {
  const size_t fromHeader = written < headerSize ? headerSize - written : 0;
  const size_t fromPayload = (headerSize + size - written) - fromHeader;
  uint8_t* out = handOff_.get();
  std::memcpy(out, header + (headerSize - fromHeader), fromHeader);
  if (fromPayload != 0) std::memcpy(out + fromHeader, payload + (size - fromPayload), fromPayload);
  handOffSize_ = fromHeader + fromPayload;
  pending_.fetch_add(handOffSize_);
  handOffReady_.store(true, std::memory_order_release);
}

bool SendQueue::beginWriting() {
  if (handOffReady_.exchange(false, std::memory_order_acq_rel)) {
    handOffTaken_ = true;
    return true;
  }
  return tryAcquireWriter();
}

bool SendQueue::next(Frame& frame) {
  if (handOffTaken_) {
    // The rest of a frame another thread began: the very next bytes.
    handOffTaken_ = false;
    current_ = Current::HandOff;
    frame = Frame{handOff_.get(), handOffSize_, false};
    return true;
  }
  if (closeTaken_) return false;
  const uint64_t position = dequeue_.load(std::memory_order_relaxed);
  Slot& slot = slots_[position & mask_];
  // The slot is looked at before the list: a sender that listed a frame and
  // then put one in this slot published the listing first, so a ready slot
  // shows every listing made before it, and the listing goes first.
  const bool ringReady = slot.sequence.load() == position + 1;
  if (listed_.load() != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!list_.empty() && list_.front().stamp <= position) {
      Owned& front = list_.front();
      owned_ = std::move(front.bytes);
      frame = Frame{owned_.data(), owned_.size(), front.close};
      list_.pop_front();
      listed_.fetch_sub(1);
      current_ = Current::Owned;
      closeTaken_ = frame.close;
      return true;
    }
  }
  if (!ringReady) return false;
  current_ = Current::Ring;
  frame = Frame{slotBytesAt(position), slot.size, false};
  return true;
}

void SendQueue::wrote(size_t bytes) { pending_.fetch_sub(bytes); }

void SendQueue::done() {
  switch (current_) {
    case Current::Ring: {
      const uint64_t position = dequeue_.load(std::memory_order_relaxed);
      slots_[position & mask_].sequence.store(position + mask_ + 1, std::memory_order_release);
      dequeue_.store(position + 1);
      break;
    }
    case Current::Owned: {
      std::vector<uint8_t> large;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept for the next frame a sender encodes, or freed below, unlocked.
        if (!spares_.keep(owned_)) large.swap(owned_);
      }
      break;
    }
    case Current::HandOff:
    case Current::None:
      break;
  }
  current_ = Current::None;
}

bool SendQueue::writable() {
  if (handOffReady_.load()) return true;
  if (writer_.load() || closeTaken_) return false;
  // Whatever waits behind a slot claimed but not yet published is not worth
  // waking for: its sender wakes this thread once it is. Polling for room on
  // the socket meanwhile would return at once, again and again.
  const uint64_t position = dequeue_.load(std::memory_order_relaxed);
  if (slots_[position & mask_].sequence.load() == position + 1) return true;
  if (listed_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !list_.empty() && list_.front().stamp <= position;
}

bool SendQueue::ringHalfFull() const { return enqueuePosition() - dequeue_.load() >= (mask_ + 1) / 2; }

}  // namespace bridge
