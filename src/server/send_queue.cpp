#include "server/send_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

// Linux 5.14 and later; older kernels refuse it and the pages come in on use.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace bridge {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

SendQueue::Ring::~Ring() {
  if (storage != nullptr) ::munmap(storage, bytes);
}

SendQueue::SendQueue(size_t slots, size_t slotBytes)
    : slotBytes_(slotBytes < kMaxServerFrameHeader ? kMaxServerFrameHeader : slotBytes),
      mask_(powerOfTwoAtLeast(slots < 2 ? 2 : slots) - 1) {
  handOff_.reset(new uint8_t[slotBytes_]);
}

SendQueue::~SendQueue() = default;

bool SendQueue::makeRing(size_t residentSlots) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = mask_ + 1;
  const size_t resident = std::min(residentSlots, count);
  if (Ring* ring = ring_.load()) {
    if (resident > ring->resident) {
      // Senders may be filling slots in this range now: the pages are made
      // present without a write to them. Where the kernel cannot, they come
      // in on first use as before.
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const size_t from = ring->resident * slotBytes_ / page * page;
      const size_t to = std::min(ring->bytes, (resident * slotBytes_ + page - 1) / page * page);
      (void)::madvise(ring->storage + from, to - from, MADV_POPULATE_WRITE);
      ring->resident = resident;
    }
    return true;
  }
  std::unique_ptr<Ring> ring(new (std::nothrow) Ring);
  if (!ring) return false;
  ring->slots.reset(new (std::nothrow) Slot[count]);
  if (!ring->slots) return false;
  for (size_t i = 0; i < count; ++i) ring->slots[i].sequence.store(i, std::memory_order_relaxed);
  // Address space only: a page costs memory once it is written.
  ring->bytes = count * slotBytes_;
  void* storage = ::mmap(nullptr, ring->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
  if (storage == MAP_FAILED) return false;
  ring->storage = static_cast<uint8_t*>(storage);
  // No sender sees the ring yet: written to bring the pages in.
  std::memset(ring->storage, 0, resident * slotBytes_);
  ring->resident = resident;
  ringOwner_ = std::move(ring);
  ring_.store(ringOwner_.get(), std::memory_order_release);
  return true;
}

SendQueue::Put SendQueue::put(uint8_t opcode, const uint8_t* payload, size_t size, bool counted) {
  uint8_t header[kMaxServerFrameHeader];
  const size_t headerSize = encodeFrameHeader(opcode, size, header);
  if (size > slotBytes_ - headerSize) return Put::TooLarge;
  const size_t total = headerSize + size;
  Claim claimed;
  const Put result = claim(counted, claimed);
  if (result != Put::Queued) return result;
  uint8_t* bytes = claimed.bytes;
  std::memcpy(bytes, header, headerSize);
  if (size != 0) std::memcpy(bytes + headerSize, payload, size);
  publish(claimed, total);
  return Put::Queued;
}

SendQueue::Put SendQueue::claim(bool counted, Claim& out) {
  Ring* ring = ring_.load(std::memory_order_acquire);
  if (ring == nullptr) return Put::NoRing;
  uint64_t position = enqueue_.load(std::memory_order_relaxed);
  for (;;) {
    // A close frame stamped meanwhile changed the position too: the exchange
    // fails and the retry finds it.
    if (position & kClosed) return Put::Closed;
    Slot* slot = &ring->slots[position & mask_];
    const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(sequence - position);
    if (lag == 0) {
      // Another sender claiming this slot first makes the exchange fail and
      // hands back the newer position: retried, never waited for.
      if (enqueue_.compare_exchange_weak(position, position + 1)) {
        out = Claim{slot, position, slotBytesAt(*ring, position)};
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
  Ring* ring = ring_.load(std::memory_order_acquire);
  Slot* slot = ring != nullptr ? &ring->slots[position & mask_] : nullptr;
  // The slot is looked at before the list: a sender that listed a frame and
  // then put one in this slot published the listing first, so a ready slot
  // shows every listing made before it, and the listing goes first.
  const bool ringReady = slot != nullptr && slot->sequence.load() == position + 1;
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
  frame = Frame{slotBytesAt(*ring, position), slot->size, false};
  return true;
}

void SendQueue::wrote(size_t bytes) { pending_.fetch_sub(bytes); }

void SendQueue::done() {
  switch (current_) {
    case Current::Ring: {
      Ring& ring = *ring_.load(std::memory_order_relaxed);
      const uint64_t position = dequeue_.load(std::memory_order_relaxed);
      ring.slots[position & mask_].sequence.store(position + mask_ + 1, std::memory_order_release);
      dequeue_.store(position + 1);
      rewind(ring, position + 1);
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

void SendQueue::rewind(Ring& ring, uint64_t position) {
  const uint64_t lapStart = (position | mask_) + 1;
  if (position == lapStart - (mask_ + 1)) return;  // the first slot is next already
  // Only while the ring is empty, and never once closed: the exchange fails
  // if a sender claimed `position` (or a close frame was stamped) first.
  uint64_t expected = position;
  if (!enqueue_.compare_exchange_strong(expected, lapStart)) return;
  // The slots skipped were free for this lap and no sender can claim them
  // now (the enqueue position passed them): they are made free for the next.
  for (uint64_t p = position; p < lapStart; ++p) ring.slots[p & mask_].sequence.store(p + mask_ + 1);
  dequeue_.store(lapStart);
}

bool SendQueue::writable() {
  if (handOffReady_.load()) return true;
  if (writer_.load() || closeTaken_) return false;
  // Whatever waits behind a slot claimed but not yet published is not worth
  // waking for: its sender wakes this thread once it is. Polling for room on
  // the socket meanwhile would return at once, again and again.
  const uint64_t position = dequeue_.load(std::memory_order_relaxed);
  Ring* ring = ring_.load(std::memory_order_acquire);
  if (ring != nullptr && ring->slots[position & mask_].sequence.load() == position + 1) return true;
  if (listed_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !list_.empty() && list_.front().stamp <= position;
}

bool SendQueue::ringHalfFull() const { return enqueuePosition() - dequeue_.load() >= (mask_ + 1) / 2; }

}  // namespace bridge
