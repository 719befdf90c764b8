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
//   else the lowest nice level RLIMIT_NICE allows. The service is asked by the
//   RealtimeGuard's thread, so the worker starts processing at once and gets
//   its priority when the answer comes. Only the direct way follows later
//   changes of the block size (a system call); the service is never asked
//   again for it, so no block ever waits for the service.
// - a connection's thread while it carries a live session's audio:
//   kCarrierPriority, below every worker (or one below the ceiling that caps
//   them), by the same three ways. It moves frames between the socket and the
//   workers' queues, and processes a session's sole chain's blocks itself
//   while that chain's worker is idle, so it must come before ordinary
//   threads for the audio to arrive in time, but never before a worker that
//   has a deadline to meet.
// Every audio thread is enrolled with a RealtimeGuard, which keeps the kernel's
// RLIMIT_RTTIME from ending the process and says on standard error how many
// audio threads got what.
//
// Threads: one RealtimeThread per worker, constructed, used and destroyed on
// that thread (policy and MXCSR are per thread); construction takes the
// guard's lock briefly and never waits for a service. begin and end run per
// block: they never allocate, lock or block. raiseCarrier and lowerCarrier act
// on, and run on, the carrier thread, and never wait for a service either.
#include <cstdint>
#include <string>

#include "engine/realtime_guard.h"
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
  // Why the direct way gave nothing, from the errno of its refusal.
  static std::string directRefused(int refusal);

  explicit RealtimeThread(double rate);
  // `guard` null: the system's guard for the system's scheduler, else none
  // (the direct way only, said by the thread itself).
  RealtimeThread(double rate, RealtimeScheduler& scheduler, bool enabled, RealtimeGuard* guard = nullptr);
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
  RealtimeGuard::Ticket ticket() const { return ticket_; }

 private:
  void applyPolicy(int frames);

  double rate_;
  int32_t periodFrames_ = 0;
  bool inInterval_ = false;
  RealtimeScheduler::WorkInterval* workgroup_ = nullptr;
  RealtimeScheduler::JoinToken joinToken_{};
  uint64_t periodTicks_ = 0;
  RealtimeScheduler& scheduler_;
  RealtimeGuard* guard_;
  RealtimeGuard::Ticket ticket_;
  const bool enabled_;
  // The policy is taken directly, so block size changes re-apply it.
  bool direct_;
  // The constructor is done: later policy changes are the guard's to know.
  bool started_ = false;
  // Errno of the direct attempt at the start.
  int refusal_ = 0;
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

// A carrier thread's real-time treatment: SCHED_FIFO directly, else asked of
// the service through `guard` (enrolling the calling thread into `ticket` on
// its first call). Returns at once either way.
void raiseCarrier(RealtimeScheduler& scheduler, RealtimeGuard& guard, RealtimeGuard::Ticket& ticket);
// The carrier thread itself, as its connection ends: back to normal, and out
// of the guard.
void lowerCarrier(RealtimeScheduler& scheduler, RealtimeGuard& guard, RealtimeGuard::Ticket& ticket);

}  // namespace bridge
