#pragma once
// One track's processing chain: a queue of binary audio frames, a worker thread
// that runs each through the slots' plug-ins with latency compensation, bypass
// cross-fades and metering, and an output callback for the processed frames.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame.h"
#include "engine/realtime_scheduler.h"
#include "engine/slot.h"
#include "util/line_ring.h"
#include "util/queue_ring.h"
#include "util/spare_buffers.h"

namespace bridge {

// Figures since the previous takeStats. load is CPU time per unit of audio time.
struct ChainStats {
  struct SlotLoad {
    std::string key;
    double load = 0.0;
  };
  double load = 0.0;
  std::vector<SlotLoad> slots;
  int32_t resets = 0;
  int32_t late = 0;
  // Blocks lost because processing them threw (a plug-in's exception, memory
  // running out for the output frame); none of them reached the output.
  int32_t dropped = 0;
  // Slot blocks that passed dry because the plug-in could not take them at
  // once (its main thread was working on it); the block itself went on, faded
  // into and back out of dry.
  int32_t passedDry = 0;
  // The what() of each failure unlike the one before it, oldest first; a chain
  // failing the same way on every block reports it once.
  std::vector<std::string> errors;
};

// The untaken level rows of one metered slot, oldest first.
struct SlotLevels {
  std::shared_ptr<Slot> slot;
  std::vector<LevelRow> rows;
};

using SlotList = std::vector<std::shared_ptr<Slot>>;

// What an owner may add beyond the four constructor values.
struct ChainHooks {
  // Receives the slot list when the chain is destroyed, on whichever thread let
  // go of it last, after the worker has ended and the chain has dropped every
  // other reference it held. The owner posts it to the main thread, where
  // plug-ins and editors must be destroyed. Empty: the list is released where
  // it stands.
  std::function<void(SlotList)> release;
  // Real-time calls for the worker; null means the system's, with QUILLET_RT
  // deciding. A given scheduler is used with real-time treatment on. A chain
  // that never drops gets no real-time treatment either way. It must outlive
  // the chain.
  RealtimeScheduler* scheduler = nullptr;
  // Milliseconds for arrival stamps, late dropping and lastBlockMs; empty means
  // bridge::nowMs. Called on connection threads and the worker.
  std::function<double()> clock;
  // Bytes of queued frames a chain keeps. Past it a live chain drops its oldest
  // frames (counted as late), allowing twice its latency's worth of audio on
  // top; a chain that never drops accepts the frame and reports itself full
  // through backPressure.
  size_t maxQueueBytes = 2 << 20;
  // Chains that never drop: called with true by push when the queue reaches
  // maxQueueBytes, then with false once the worker has taken it down to half
  // (or the chain is destroyed while full). Called under the queue lock (the
  // destructor's call excepted), so it must only flag and wake
  // (Connection::holdInput). May be empty.
  std::function<void(bool full)> backPressure;
};

// Threads:
// - push: connection threads; takes the queue lock only to append and to take a
//   spare buffer, and on its first calls to keep one it made.
// - processOrPush: a connection thread; when the worker is idle it takes the
//   processing turn and does what the worker would do with the block, under
//   the same rules (no allocation, no wait but the queue lock).
// - the worker (run/process): owns the slot list it processes. It takes the
//   queue lock to dequeue; per block it allocates nothing (the output frame is
//   built in the input frame's storage, and that storage goes back to the
//   connection thread as a spare for a later message) and waits for no lock but
//   that brief one, shared with push. No lock the main thread holds across a
//   plug-in call, an allocation or a free is ever taken by the worker. Its
//   output goes out through Connection::sendBinary, which neither locks nor
//   allocates nor waits (connection.h): a connection whose page stops reading
//   loses output blocks (counted and reported) rather than stalling the worker.
// - everything else: the main thread. setSlots and refreshLatency (serialised
//   by a lock of their own) ask plug-ins for their latency and size delay lines
//   and dry copies for a complete new installation, then publish it through an
//   atomic pointer. The worker adopts it between two blocks, or as soon as it is
//   woken when no block comes: swaps and pointer moves only, plus stopping the
//   processing (Plugin::stopProcessing) of the plug-ins whose slots left the
//   list, which must happen on their audio thread. The publishing call waits,
//   under the queue lock's condition, for that adoption (at most the rest of
//   the current block), then frees what the worker gave up: the old list and
//   the replaced buffers. slots(), takeStats and takeLevels read a main-side
//   copy of the installed list under a lock the worker never takes.
// - on shutdown the worker stops every plug-in before it ends. After kQuietTime
//   with no block the worker stops every plug-in's processing too, and starts
//   it again (Plugin::startProcessing) before the next block; the waits for
//   blocks are bounded by that deadline while any plug-in is processing.
// The worker is never joined while the queue lock is held. Never release the
// last reference to a chain from inside its own output callback.
class Chain {
 public:
  // Called on the worker with each output frame. The callee may keep the frame
  // by moving it out; the storage it leaves is handed back through push as a
  // spare, so a callee that only sends it lets the audio path run without
  // allocating. It runs in the worker's real-time context: it must not lock,
  // allocate or wait (Connection::sendBinary is made for it).
  using Output = std::function<void(std::vector<uint8_t>& frame)>;

  // A plug-in's reported latency is clamped to this (about 22 s at 48 kHz): delay
  // lines grow with it, so an absurd report must not allocate without bound.
  static constexpr int32_t kMaxSlotLatency = 1 << 20;
  // The chain's total stays below 2^30, well inside the half of the 32-bit
  // timeline that position arithmetic can tell apart.
  static constexpr int64_t kMaxChainLatency = int64_t{1} << 30;
  // A chain with no block for this long lets its plug-ins stop processing, as
  // a stopped transport would. Some plug-ins smooth an edit only as audio runs
  // while they process, and take it at once while they do not: an edit made
  // once the audio has stopped must reach the plug-in, and its saved state,
  // with no audio. A quarter second is far beyond any gap of a live stream
  // (blocks come every few milliseconds) and short beside a person's reach
  // from the play button to a knob.
  static constexpr std::chrono::milliseconds kQuietTime{250};

  struct Block {
    double arrivalMs = 0.0;
    std::vector<uint8_t> data;
  };

  // Starts the worker; throws std::system_error "thread constructor failed" when
  // no thread can be made.
  Chain(int stream, double sampleRate, Output output, bool dropLate, ChainHooks hooks = {});
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Main thread. Installs a new slot list (latency refreshed for it before it
  // goes live) and returns once the worker processes it, with the plug-ins of
  // the slots that left stopped. The old list is released on the caller's
  // thread. The plug-in calls made here must not call back into the chain.
  void setSlots(SlotList slots);
  // Main thread. Re-reads every plug-in's latency; returns the chain total.
  // Output alignment follows a change from the next stream reset on.
  int refreshLatency();
  // Main thread. Lets the plug-ins stop processing now, on the worker between
  // two blocks, as a quiet spell would; the next block starts them again. A
  // state save whose edits no block came to carry uses it so that they reach
  // the plug-ins as they do with no audio; never while blocks flow, since
  // plug-ins take a stop as a break in the audio. Waits at most `bound` (the
  // rest of the block under way, normally); false when the worker had not
  // stopped them by then.
  bool quietNow(std::chrono::milliseconds bound = kQuietWait);
  // How long quietNow waits: many periods of the largest block.
  static constexpr std::chrono::milliseconds kQuietWait{200};
  // Any thread. Whether a block began within `gap` (or three periods of the
  // last block, when longer) of now, on the chain's clock: blocks flow, and
  // the next one will carry what waits for it.
  bool flowing(std::chrono::milliseconds gap) const;
  // Any thread. A copy of the slot list last installed.
  SlotList slots() const;
  // Connection threads. Queues one binary message; never blocks for long. The
  // queue is bounded in bytes (ChainHooks::maxQueueBytes). Leaves in `frame` an
  // empty buffer with the storage of an earlier frame when one is spare, so the
  // caller can read its next message into it without allocating.
  void push(std::vector<uint8_t>&& frame);
  // The connection thread of the only live chain its session feeds. Processes
  // the frame at once, on the calling thread, when the worker is idle and
  // nothing waits for it (no queued block, no list to adopt, no quiet to
  // answer): the block then costs no wake-up of the worker, whose wake on an
  // idle core is the slowest step of the round trip. Otherwise, and for a
  // chain that never drops, it is push. The plug-ins still see one audio
  // thread at a time: the caller and the worker take turns under the queue
  // lock, and the plug-ins' per-block state passes with the turn. The caller
  // must be able to run plug-in code: denormals are flushed for the block,
  // and its processing time is charged to the chain, not the network figure.
  // A connection feeding several chains pushes, so that they run side by side.
  // True when the block was processed here.
  bool processOrPush(std::vector<uint8_t>&& frame);
  // Any thread. Frames waiting for the worker.
  size_t backlog() const;
  // Main thread. Reads and clears every counter.
  ChainStats takeStats();
  // Main thread (one reader). Drains the level rows of metered slots.
  std::vector<SlotLevels> takeLevels();

  const int32_t stream;
  const double sampleRate;
  // A live chain drops late blocks and its worker runs at real-time priority;
  // a render chain loses nothing and has no deadline.
  bool live() const { return dropLate_; }
  // Read-only outside the chain. Total latency of all slots in samples of the
  // list the worker processes; stored by the worker as it adopts a list, so it
  // is the new list's once setSlots or refreshLatency returns.
  std::atomic<int32_t> latency{0};
  // Read-only outside the chain. Clock at the start of the last accepted block; 0
  // before the first.
  std::atomic<double> lastBlockMs{0.0};

 private:
  struct Prepared;
  struct Install;

  void run();
  // Worker, under the queue lock: waits until there is work (false) or the
  // quiet deadline has passed unmoved (true).
  bool waitForWork(std::unique_lock<std::mutex>& lock);
  // Under the queue lock: something is the worker's to do (a stop, a queued
  // block, a list to adopt, a quiet asked for).
  bool workWaiting() const;
  // Under the queue lock, by the thread whose turn ends: the deadline for
  // quiet follows the plug-ins' state that turn left.
  void endTurn(bool byConnection);
  // process, with a failure confined to its block.
  void processGuarded(std::vector<uint8_t>& frame);
  // Worker: stops the plug-ins of `list`.
  static void stopAll(const SlotList& list);
  // Worker, between blocks: takes over a published installation, if any, and
  // hands what it replaced back to the publisher.
  void adopt();
  void process(std::vector<uint8_t>& frame);
  // Worker: counts a block that threw and leaves its what() for takeStats.
  void blockFailed(const char* what);
  void processSlot(Slot& slot, const FrameHeader& header, const Transport& transport, int32_t& latencySum);
  // Worker, parts of processSlot: the slot's latency-aligned dry copy of the
  // block; the bypass cross-fade between it and the plug-in's output; the
  // ramp that takes a dry pass's seam out; the slot's level row.
  void delayDry(Slot& slot, const float* left, const float* right, int frames);
  void crossFade(Slot& slot, float target, int frames);
  void settleSeam(Slot& slot, int frames);
  void recordLevels(Slot& slot, const FrameHeader& header, int32_t latencySum, float reduction);
  void resetRun(const FrameHeader& header);
  // Worker, once its plug-ins are stopped: tells quietNow's callers up to
  // `ticket` (0: none asked) that they are.
  void answerQuiet(uint64_t ticket);
  // Main thread: sizes the buffers of `list` for an installation.
  std::vector<Prepared> prepare(const SlotList& list) const;
  // Main thread, under installMutex_: hands `install` to the worker, waits
  // until it is adopted and frees what the worker gave up. Returns its latency.
  int32_t publish(std::unique_ptr<Install> install);

  const Output output_;
  const bool dropLate_;
  const ChainHooks hooks_;
  const std::function<double()> clock_;
  const float fadeStep_;

  // Serialises setSlots and refreshLatency; only they take it.
  std::mutex installMutex_;
  // The main side's copy of the installed list, for slots(). The worker never
  // takes listMutex_.
  mutable std::mutex listMutex_;
  SlotList installed_;
  // Published by the main thread, taken (set back to null) by the worker when
  // it adopts. Owns the installation meanwhile.
  std::atomic<Install*> pending_{nullptr};

  // Spare buffers kept for push: enough for the frames in flight between a
  // connection thread and the worker.
  static constexpr size_t kSpareBuffers = 4;
  // Buffers push makes itself, on the first pushes: with them a connection
  // thread whose next message comes before the worker has given the last
  // buffer back still finds a spare, so the steady stream allocates nothing.
  static constexpr int kSeedBuffers = 2;

  mutable std::mutex queueMutex_;
  std::condition_variable wake_;
  QueueRing<Block> queue_;
  // Storage of used frames for push, no larger than the largest frame; the
  // worker offers each used buffer, and frees it itself when it is refused.
  SpareBuffers spares_;
  size_t queueBytes_ = 0;
  bool full_ = false;  // backPressure(true) was the last call
  int seeds_ = 0;      // buffers push has made
  bool stop_ = false;
  // The installation the worker adopted last, now holding what it replaced,
  // until its publisher takes it back. Guarded by queueMutex_; `adopted_` wakes
  // the publisher.
  Install* adoptedInstall_ = nullptr;
  std::condition_variable adopted_;
  // quietNow's requests and the last one the worker has answered, guarded by
  // queueMutex_; `quieted_` wakes the caller.
  uint64_t quietAsked_ = 0;
  uint64_t quietDone_ = 0;
  std::condition_variable quieted_;

  // Whose turn it is to process, guarded by queueMutex_: the worker's from
  // its start until it first waits and whenever it is not waiting; a
  // connection thread's while processOrPush processes a block.
  bool workerTurn_ = true;
  bool inlineTurn_ = false;
  // The worker waits with no deadline (nothing to keep, or a connection
  // thread's turn): the turn's end wakes it when a deadline starts.
  bool parked_ = false;
  // Some plug-in may be processing: the worker's wait ends at quietAt_.
  // Guarded by queueMutex_, set from the turn's state as a turn ends.
  bool awake_ = false;
  std::chrono::steady_clock::time_point quietAt_{};

  // The processing turn's state: only the thread whose turn it is touches it,
  // and the queue lock passes it from turn to turn.
  SlotList list_;  // the slots processed, in order
  // Some plug-in may be processing.
  bool running_ = false;
  // The plug-ins were stopped for quiet; the next block starts them.
  bool asleep_ = false;
  // CPU milliseconds of the last block's processing.
  double blockCpuMs_ = 0.0;
  int32_t epoch_ = -1;
  int32_t expectedPosition_ = 0;
  int32_t resetPosition_ = 0;
  int32_t latencyAtReset_ = 0;
  std::vector<float> workL_, workR_;  // the block being processed, planar

  // The last block's processing took longer than the audio it held. Written
  // by the thread whose turn it is, read by processOrPush.
  std::atomic<bool> overran_{false};
  // Frames of the last block processed, for flowing.
  std::atomic<int32_t> lastBlockFrames_{0};
  std::atomic<double> cpuMs_{0.0};
  std::atomic<double> audioMs_{0.0};
  std::atomic<int32_t> resets_{0};
  std::atomic<int32_t> late_{0};
  std::atomic<int32_t> dropped_{0};
  std::atomic<int32_t> passedDry_{0};
  // Failure texts from the worker to takeStats; the worker keeps the last one
  // it left, so a repeated failure is left once.
  LineRing<8, 256> errors_;
  char lastError_[256] = {};

  std::thread worker_;  // last: starts once everything above is ready
};

}  // namespace bridge
