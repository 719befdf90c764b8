#pragma once
// The frames one connection has to write, and who may write to its socket.
//
// Two queues feed the socket in one order:
// - the ring: binary frames up to slotBytes, encoded by their sender into
//   storage made once by makeRing. Senders claim a slot with one
//   compare-and-swap on the enqueue position and publish it with the slot's
//   sequence number (a bounded multi-producer ring), so any number of audio
//   workers can queue at once without a lock and without allocating. A sender
//   that finds the ring full drops its frame and counts it: it never waits and
//   the ring never grows. Until makeRing, binary frames go to the list.
//   The storage is address space until a slot is written; each time the
//   consumer empties the ring, the next frame takes the first slot again, so
//   the slots that cost memory are about as many as were ever queued at once
//   (they stay resident). makeRing writes the first few itself, off the audio
//   path, so that a sender's copy does not fault pages in.
// - the list: text, control and larger frames, in storage their senders
//   allocate, under a lock that only non-real-time threads and the connection
//   thread take. It grows as far as the connection's byte bound allows.
// Each list entry is stamped with the ring's enqueue position when it is added;
// the consumer takes it once every ring slot claimed before it has been taken.
// A sender's frames therefore leave in the order it queued them, whichever
// queue each went to.
//
// A close frame is the last: queuing it marks the enqueue position closed in
// the same atomic step that stamps it, so a slot is claimed either before it
// (and leaves before it) or not at all, and nothing is listed after it.
//
// The writer token says who writes to the socket. Any thread may try to take it
// (never waiting); the holder of an idle queue may write a frame straight to the
// socket. Whoever releases it with frames waiting wakes the connection thread.
// A direct writer whose frame the socket took only in part copies the rest into
// the hand-off buffer (a frame that fits a slot fits it) and passes the token,
// with those bytes first in line, to the connection thread.
//
// Threads: makeRing takes the list's lock and maps memory: never on an audio
// worker. put, tryAcquireWriter, idle, pendingBytes, dropped, ringHalfFull and
// the holder's releaseWriter/handOff are lock-free and never allocate; they may
// run on an audio worker (put's compare-and-swap is retried only when another
// sender claimed the slot first, never while one is held). takeSpare and
// pushOwned take the list's lock and may allocate: never on an audio worker.
// beginWriting, next, wrote, done and writable belong to the one consumer (the
// connection thread), which may take the lock too.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/websocket_frame.h"
#include "util/queue_ring.h"
#include "util/spare_buffers.h"

namespace bridge {

class SendQueue {
 public:
  // Deep enough for every track of a connection to have several blocks in
  // flight while the connection thread is away. Only slots written cost memory
  // (see above): a few, while the connection thread keeps up.
  static constexpr size_t kSlots = 256;
  // An audio block's frame fits with room to spare.
  static constexpr size_t kSlotBytes = kMaxServerFrameHeader + kKeptMessageCapacity;

  // `slots` is rounded up to a power of two. Makes no ring: a connection that
  // never carries audio costs none.
  explicit SendQueue(size_t slots = kSlots, size_t slotBytes = kSlotBytes);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Non-real-time threads. Makes the ring on the first call, and makes its
  // first `residentSlots` slots resident (on later calls, those not yet), so
  // that senders' first frames find their pages present. Call it before any
  // real-time sender puts: until then put answers NoRing. False when the
  // memory could not be had (the queue works on without a ring).
  bool makeRing(size_t residentSlots);

  enum class Put {
    Queued,    // in the ring: the caller wakes the consumer
    Full,      // nothing done; counted as a drop when `counted`
    TooLarge,  // does not fit a slot: nothing done, the caller uses pushOwned
    Closed,    // a close frame is queued: nothing done, nothing more goes out
    NoRing,    // makeRing has not run: nothing done, the caller uses pushOwned
  };
  // Any thread. Encodes one frame into a free slot.
  // A sender with somewhere else to put the frame (`counted` false) finds the
  // ring full without that counting as a drop.
  Put put(uint8_t opcode, const uint8_t* payload, size_t size, bool counted = true);

  // Non-real-time threads. Storage of a frame already written, when one is kept.
  void takeSpare(std::vector<uint8_t>& out);
  // Non-real-time threads. Queues an encoded frame; returns the bytes pending
  // after it. Once a close frame is queued, any frame (a second close too) is
  // left in `frame` and not queued. May throw std::bad_alloc, leaving the queue
  // unchanged.
  uint64_t pushOwned(std::vector<uint8_t>&& frame, bool close);

  // Any thread; never waits. True when the caller now holds the token.
  bool tryAcquireWriter();
  // The token's holder: nothing is queued, so a frame written now is next.
  // Never again once a close frame is queued: nothing may follow it.
  bool idle() const;
  // The token's holder (a direct writer done with its frame, or the consumer
  // with nothing ready) gives it back. True when frames are waiting: a direct
  // writer then wakes the consumer, which may have found the token taken.
  bool releaseWriter();
  // The token's holder: the socket took `written` bytes of this frame
  // (header + payload, together at most slotBytes). The rest becomes the next
  // bytes to write and the token passes to the consumer; the caller wakes it.
  void handOff(const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t size, size_t written);

  // Consumer. True when it holds the token now (taken over from a hand-off, or
  // free). False while another thread writes: that thread wakes it afterwards
  // if frames wait.
  bool beginWriting();
  struct Frame {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool close = false;
  };
  // Consumer holding the token: the next frame in order, which stays valid
  // until done(); false when none is ready now (a sender still copying one
  // wakes the consumer when it has), and always after a close frame.
  bool next(Frame& frame);
  // Consumer: `bytes` of the current frame reached the socket.
  void wrote(size_t bytes);
  // Consumer: the frame next() gave is written; its storage is reused.
  void done();
  // Consumer: next() would give a frame now (to whoever holds the token). A
  // frame waiting behind a slot that a sender claimed but has not yet filled is
  // not writable: that sender wakes the consumer once it has.
  bool writable();

  // Any thread.
  uint64_t pendingBytes() const { return pending_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  bool ringHalfFull() const;
  size_t slotBytes() const { return slotBytes_; }

 private:
  struct Slot {
    std::atomic<uint64_t> sequence{0};
    size_t size = 0;
  };
  struct Ring {
    ~Ring();
    std::unique_ptr<Slot[]> slots;
    uint8_t* storage = nullptr;  // mapped, bytes long
    size_t bytes = 0;
    size_t resident = 0;  // slots made resident by makeRing; under the lock
  };
  struct Owned {
    std::vector<uint8_t> bytes;
    bool close = false;
    uint64_t stamp = 0;  // the ring's enqueue position when queued
  };
  enum class Current { None, HandOff, Ring, Owned };
  // A slot taken by put and not yet published.
  struct Claim {
    Slot* slot = nullptr;
    uint64_t position = 0;
    uint8_t* bytes = nullptr;
  };
  // put's two halves; apart only so that a test can hold a claim as a
  // preempted sender would.
  friend struct SendQueueProbe;
  Put claim(bool counted, Claim& out);
  void publish(const Claim& claim, size_t total);

  // Set in enqueue_ once a close frame is queued; positions never reach it.
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  uint8_t* slotBytesAt(const Ring& ring, uint64_t position) const {
    return ring.storage + (position & mask_) * slotBytes_;
  }
  // Consumer, with the ring empty at `position`: the next frame takes the
  // first slot, unless a sender claimed one meanwhile.
  void rewind(Ring& ring, uint64_t position);
  uint64_t enqueuePosition() const { return enqueue_.load() & ~kClosed; }
  bool ringEmpty() const { return enqueuePosition() == dequeue_.load(); }
  bool waiting() const { return !ringEmpty() || listed_.load() != 0; }

  const size_t slotBytes_;
  const size_t mask_;
  // Made once, under the lock, and published for senders; gone with the queue.
  std::unique_ptr<Ring> ringOwner_;
  std::atomic<Ring*> ring_{nullptr};
  // Claimed by senders (with kClosed, closed by the close frame); advanced by
  // the consumer as it finishes slots.
  std::atomic<uint64_t> enqueue_{0};
  std::atomic<uint64_t> dequeue_{0};

  std::atomic<bool> writer_{false};
  std::atomic<bool> handOffReady_{false};  // set by a direct writer passing the token
  std::unique_ptr<uint8_t[]> handOff_;
  size_t handOffSize_ = 0;  // written before handOffReady_, read after it

  // Guards list_ and spares_. Never taken by an audio worker.
  std::mutex mutex_;
  QueueRing<Owned> list_;
  std::atomic<size_t> listed_{0};  // list_.size(), readable without the lock
  static constexpr size_t kSpareFrames = 4;
  SpareBuffers spares_{kSpareFrames, kKeptMessageCapacity};

  // The consumer's own.
  Current current_ = Current::None;
  bool handOffTaken_ = false;
  bool closeTaken_ = false;
  std::vector<uint8_t> owned_;

  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace bridge
