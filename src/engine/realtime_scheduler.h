#pragma once
// The operating-system calls that give an audio thread real-time treatment,
// behind an interface so the policy logic in RealtimeThread can be tested with a
// recording fake.
//
// Threads: the operations without a `thread` argument act on, and are called
// from, the thread being treated; those with one act on that kernel thread of
// this process from any thread (0 meaning the caller). setTimeConstraint,
// setCarrierPriority, setFifo, realtimePriority, setNormal, sleeping and the
// work interval calls never allocate or block. raiseThroughSystem may do both
// (it asks a system service and waits a bounded time for the answer): only the
// RealtimeGuard's own thread calls it, never a thread that carries audio.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace bridge {

class RealtimeScheduler {
 public:
  virtual ~RealtimeScheduler() = default;

  // Clock ticks to nanoseconds: ns = ticks x numer / denom.
  struct Timebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
  };
  // An audio work interval the thread can join; opaque to callers.
  struct WorkInterval;
  // Proof of a join, handed back on leave.
  struct JoinToken {
    uint64_t value = 0;
  };
  // What a thread got: raiseThroughSystem answers RealtimeKit or Nice; the
  // other two are RealtimeThread's, for the line that tells the user.
  struct Grant {
    enum class Way { Direct, RealtimeKit, Nice, Off };
    Way way = Way::Nice;
    int priority = 0;  // the real-time priority (Direct, RealtimeKit)
    int nice = 0;      // the thread's nice level afterwards (Nice)
    std::string why;   // why not real-time (Nice)
  };

  virtual Timebase timebase() = 0;
  virtual uint64_t now() = 0;  // ticks of the monotonic clock

  // Real-time policy for blocks that repeat every `period` ticks, need about
  // `computation` of them and must finish within `constraint`, taken directly.
  // 0 once it is in force, else the errno of the refusal (the thread is then
  // left as it was).
  virtual int setTimeConstraint(uint64_t period, uint64_t computation, uint64_t constraint, bool preemptible) = 0;
  // A fixed real-time priority for a thread that carries audio without a block
  // period of its own (a connection's thread), taken directly; `priority` is
  // below every chain worker's. 0 or the errno of the refusal.
  virtual int setCarrierPriority(int priority) = 0;
  // The calling thread's real-time priority now; 0 when it has none.
  virtual int realtimePriority() = 0;
  // For when the direct way was refused: real-time priority `priority` (capped
  // by what the service allows; one below its cap for a `carrier`) for
  // `thread` through the system's real-time service, else the lowest nice
  // level the user may take.
  virtual Grant raiseThroughSystem(pid_t thread, int priority, bool carrier) = 0;
  // `thread` back to the real-time priority it had been granted directly
  // (after the guard slowed it); 0 or the errno of the refusal.
  virtual int setFifo(pid_t thread, int priority) = 0;
  // Back to the ordinary class at the process's nice level: a carrier whose
  // audio has ended, or a thread the guard slows.
  virtual void setNormal(pid_t thread) = 0;
  // True while `thread` waits (sleeps in the kernel) rather than runs or is
  // ready to run.
  virtual bool sleeping(pid_t thread) = 0;
  // The best ordinary class, for when real-time treatment is switched off.
  virtual void setInteractive() = 0;

  // Null when the system offers no work intervals.
  virtual WorkInterval* createWorkInterval(const char* name) = 0;
  virtual bool joinWorkInterval(WorkInterval* interval, JoinToken& token) = 0;
  virtual void leaveWorkInterval(WorkInterval* interval, const JoinToken& token) = 0;
  virtual void releaseWorkInterval(WorkInterval* interval) = 0;
  // 0 when the interval instance started.
  virtual int startInterval(WorkInterval* interval, uint64_t start, uint64_t deadline) = 0;
  virtual void finishInterval(WorkInterval* interval) = 0;

  // True for the first caller only, from any thread: the one audio thread that
  // tells the user how audio threads are treated. The system's scheduler lives
  // for the process, so that is once per process.
  bool firstToReport() { return !reported_.exchange(true); }

 private:
  std::atomic<bool> reported_{false};
};

// This system's implementation: SCHED_FIFO directly (refused without the
// privilege or an RLIMIT_RTPRIO allowance), RealtimeKit on the system bus
// through, then the nice level RLIMIT_NICE allows; nanosecond ticks, no work
// intervals. Lives for the process.
RealtimeScheduler& systemRealtimeScheduler();

// SCHED_FIFO priority for a block period: shorter periods get higher priority
// (rate-monotonic), within 60..80, never above `ceiling` when it is positive
// (RLIMIT_RTPRIO, so an unprivileged user's allowance is still used).
int fifoPriorityFor(uint64_t periodNs, int ceiling);

// A carrier's priority under a ceiling (RLIMIT_RTPRIO, or the service's
// maximum; 0 for none): one below it when `priority` does not fit under it, so
// that workers taking the ceiling still come first; never below 1.
int carrierPriorityUnder(int priority, int ceiling);

}  // namespace bridge
