#pragma once
// What an audio thread needs: denormals flushed to zero, a real-time policy
// sized to the current block and, where the system has them, membership of an
// audio work interval renewed for every block. QUILLET_RT=0 switches the
// real-time part off.
//
// Which priority each thread gets, and why:
// - a chain worker: SCHED_FIFO 60..80 by its block period (fifoPriorityFor),
//   shorter periods higher, because its deadline is the period. It is decided
//   once, at the worker's start: SCHED_FIFO directly (root, or an RLIMIT_RTPRIO
//   allowance), else through RealtimeKit (capped by the service, SCHED_RR),
//   else the lowest nice level RLIMIT_NICE allows. Only the direct way follows
//   later changes of the block size (a system call); the others are never
//   asked again, so no block ever waits for the service.
// - a connection's thread while it carries a live session's audio:
//   kCarrierPriority, below every worker (or one below the ceiling that caps
//   them), by the same three ways. It moves frames between the socket and the
//   workers' queues, and processes a session's sole chain's blocks itself
//   while that chain's worker is idle, so it must come before ordinary
//   threads for the audio to arrive in time, but never before a worker that
//   has a deadline to meet.
// The first audio thread to start says on standard error which it got.
//
// Threads: one RealtimeThread per worker, constructed, used and destroyed on
// that thread (policy and MXCSR are per thread); construction may wait (a
// bounded time) for RealtimeKit. begin and end run per block: they never
// allocate, lock or block. raiseCarrier and lowerCarrier act on, and run on,
// the carrier thread; raiseCarrier may wait as construction does.
#include <cstdint>
#include <string>

#include "engine/realtime_scheduler.h"

namespace bridge {

// Two steps below the lowest worker priority (60).
constexpr int kCarrierPriority = 58;

class RealtimeThread {
 public:
  // False only when QUILLET_RT is exactly "0". Read once per process.
  static bool enabled();
  // The rule applied to the variable's value; null means unset.
  static bool enabledFrom(const char* value);
  // The line that tells the user how audio threads are treated.
  static std::string describe(const RealtimeScheduler::Grant& grant);

  explicit RealtimeThread(double rate);
  RealtimeThread(double rate, RealtimeScheduler& scheduler, bool enabled);
  ~RealtimeThread();
  RealtimeThread(const RealtimeThread&) = delete;
  RealtimeThread& operator=(const RealtimeThread&) = delete;

  // Re-applies the policy when `frames` differs from the last block size.
  void setPeriod(int frames);
  // Before each block of `frames` samples.
  void begin(int frames);
  // After each block.
  void end();

  double rate() const { return rate_; }
  int32_t periodFrames() const { return periodFrames_; }
  uint64_t periodTicks() const { return periodTicks_; }
  bool inInterval() const { return inInterval_; }
  bool hasWorkInterval() const { return workgroup_ != nullptr; }
  // What the thread got at its start.
  const RealtimeScheduler::Grant& grant() const { return grant_; }

 private:
  void applyPolicy(int frames);

  double rate_;
  int32_t periodFrames_ = 0;
  bool inInterval_ = false;
  RealtimeScheduler::WorkInterval* workgroup_ = nullptr;
  RealtimeScheduler::JoinToken joinToken_{};
  uint64_t periodTicks_ = 0;
  RealtimeScheduler& scheduler_;
  const bool enabled_;
  // The policy is taken directly, so block size changes re-apply it.
  bool direct_;
  // Errno of the direct attempt at the start.
  int refusal_ = 0;
  RealtimeScheduler::Grant grant_;
};

// For a block processed on a thread that is not a worker (a connection thread
// taking the worker's turn): denormals are flushed while it lives and the
// thread's own setting comes back after. Two register writes; never allocates,
// locks or blocks.
class DenormalsFlushed {
 public:
  DenormalsFlushed();
  ~DenormalsFlushed();
  DenormalsFlushed(const DenormalsFlushed&) = delete;
  DenormalsFlushed& operator=(const DenormalsFlushed&) = delete;

 private:
  unsigned saved_ = 0;
};

// A carrier thread's real-time treatment, and back to normal when its audio
// ends. Say nothing: the workers' line tells the means.
RealtimeScheduler::Grant raiseCarrier(RealtimeScheduler& scheduler);
void lowerCarrier(RealtimeScheduler& scheduler);

}  // namespace bridge
