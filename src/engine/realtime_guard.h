#pragma once
// Keeps the process's audio threads at real-time priority where the system
// grants it, and keeps the kernel's RLIMIT_RTTIME from ever ending the process.
//
// RealtimeKit grants real-time priority only to a process whose hard
// RLIMIT_RTTIME is within its maximum (200 ms by default); the kernel then
// SIGKILLs the whole process once any real-time thread has run that long
// without blocking. A plug-in slower than real time, one that spins inside one
// call, or a connection flooded with frames would do it. So whenever the hard
// limit is finite the guard sets the soft limit to half of it and handles the
// SIGXCPU the kernel sends there: the handler runs on the thread that ran too
// long (the kernel delivers the signal to it first) and drops it to the
// ordinary class, which the kernel never counts. The thread goes on at normal
// priority, behind every track that keeps up. Once it is seen waiting again,
// after a back-off that grows while it keeps running over, the guard's thread
// gives it its priority back; its next wake-up, at real-time priority, starts
// the kernel's count afresh.
//
// Asking RealtimeKit means a bus connection and calls that may take a while,
// so no audio thread asks for itself: it posts the request, and the guard's
// own thread asks by the thread's kernel id and says what came of it.
//
// The guard also says on standard error how many audio threads have real-time
// priority, how many were refused and how many it slowed, and says it again
// whenever that changes (at most once a second).
//
// Threads: enroll and leave run on the audio thread itself, at its start and
// end (a short lock, no wait). grantedDirectly and the per-block `slowed` run on
// it too and never lock. ask and lower may run on any thread: they queue a
// request (a short lock, never a wait for the answer) and return. counts and
// settle run on any thread. The SIGXCPU handler only makes system calls and
// atomic stores. The guard's thread does everything else.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "engine/realtime_scheduler.h"

namespace bridge {

class RealtimeGuard {
 public:
  // An enrolled thread's place in the guard; `slot` < 0 when none was free.
  struct Ticket {
    int slot = -1;
    uint32_t generation = 0;
    bool valid() const { return slot >= 0; }
  };

  struct Counts {
    int threads = 0;   // enrolled audio threads
    int realtime = 0;  // at real-time priority now
    int refused = 0;   // asked and refused (or not asked: no slot was free)
    int slowed = 0;    // at normal priority after running too long
    int asking = 0;    // waiting for the service's answer
    int priority = 0;  // the highest priority granted
    RealtimeScheduler::Grant::Way way = RealtimeScheduler::Grant::Way::Off;
    std::string why;  // the last refusal's reason
    int nice = 0;     // the nice level of the last refusal's fallback
    uint64_t slowings = 0;  // times any thread was slowed, ever
  };

  // Most threads one process enrolls at once; past it a thread stays normal.
  static constexpr int kSlots = 256;

  // The process's guard over the system's scheduler; its thread starts on
  // first use and the SIGXCPU handler is installed then.
  static RealtimeGuard& system();

  // A guard over `scheduler`; `handleSignal` makes it the one that handles
  // SIGXCPU (until it goes) and arms the soft limit.
  explicit RealtimeGuard(RealtimeScheduler& scheduler, bool handleSignal = false);
  ~RealtimeGuard();
  RealtimeGuard(const RealtimeGuard&) = delete;
  RealtimeGuard& operator=(const RealtimeGuard&) = delete;

  // The audio thread, at its start. `carrier`: a connection's thread.
  Ticket enroll(bool carrier);
  // The enrolled thread, before it ends (or stops being an audio thread).
  void leave(Ticket ticket);
  // The enrolled thread: it took real-time `priority` itself (SCHED_FIFO).
  void grantedDirectly(Ticket ticket, int priority);
  // Any thread: ask the system's service for real-time `priority` for the
  // ticket's thread, on the guard's thread. `directRefusal` is the errno of the
  // direct way, for the report. Returns at once.
  void ask(Ticket ticket, int priority, bool carrier, int directRefusal);
  // Any thread: the ticket's thread back to normal priority, on the guard's
  // thread. Returns at once.
  void lower(Ticket ticket);
  // The enrolled thread: true while the guard holds it at normal priority, so
  // that it takes no real-time policy itself.
  bool slowed(Ticket ticket) const;

  Counts counts() const;
  // Any thread but the guard's: returns once every request queued before the
  // call has been handled. For tests and orderly shutdowns.
  void settle();

  // The soft limit the guard keeps for a hard one (µs): half of it.
  static uint64_t softLimitFor(uint64_t hardUsec) { return hardUsec / 2; }

  // One enrolled thread's record; opaque outside the guard (public for the
  // signal handler's thread-local pointer).
  struct Slot;

 private:
  struct Request {
    enum class Kind { Ask, Lower, Settle } kind;
    int slot = -1;
    uint32_t generation = 0;
    int priority = 0;
    bool carrier = false;
    int directRefusal = 0;
    uint64_t settleTicket = 0;
  };

  friend void onRealtimeLimit(int);
  void post(Request request);
  void run();
  void handle(const Request& request);
  // Gives their priority back to slowed threads that wait again; the next
  // check's time in ms from now (-1: none slowed).
  int restoreSlowed();
  void report(bool force);
  // Sets the soft limit below a finite hard one; the handler keeps it there.
  void arm();
  static void slowSlot(Slot& slot, pid_t thread);

  RealtimeScheduler& scheduler_;
  const bool handleSignal_;
  RealtimeGuard* previous_ = nullptr;  // the guard that handled SIGXCPU before
  Slot* slots_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::deque<Request> requests_;
  uint64_t settleAsked_ = 0;
  uint64_t settleDone_ = 0;
  bool stop_ = false;
  // The report as last said, and when (the guard's thread only).
  std::string said_;
  int64_t saidAtMs_ = 0;
  bool pendingReport_ = false;
  std::atomic<int> refused_{0};
  std::atomic<uint64_t> slowings_{0};
  std::string why_;  // guarded by mutex_
  int nice_ = 0;     // guarded by mutex_
  std::thread thread_;
};

}  // namespace bridge
