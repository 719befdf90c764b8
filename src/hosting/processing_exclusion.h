#pragma once
// Keeps the audio thread and the main thread out of a plug-in's processing at
// the same time, without the audio thread ever waiting: it only tries, and a
// block that finds the main thread inside passes dry instead. The main thread,
// which may wait, takes it for the rare work it does in the audio thread's
// place (edits delivered while no audio flows, a restart, a state save) and
// waits at most one block for the audio thread to leave.
//
// Threads: tryEnter and leave on the audio thread; enter and leave on the main
// thread. Never allocates; tryEnter never blocks.
#include <atomic>
#include <chrono>
#include <thread>

namespace bridge {

class ProcessingExclusion {
 public:
  // Audio thread: true when it is now inside; false at once when the main
  // thread is.
  bool tryEnter() { return !held_.exchange(true, std::memory_order_acquire); }

  // Main thread. The audio thread holds it for one call into the plug-in, so
  // the wait is short; it yields first and then sleeps briefly rather than
  // spinning against a real-time thread on the same core.
  void enter() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      if (spins < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void leave() { held_.store(false, std::memory_order_release); }

  // Main thread: inside for the scope.
  class Hold {
   public:
    explicit Hold(ProcessingExclusion& exclusion) : exclusion_(exclusion) { exclusion_.enter(); }
    ~Hold() { exclusion_.leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ProcessingExclusion& exclusion_;
  };

  // Audio thread: inside for the scope when `entered`.
  class Try {
   public:
    explicit Try(ProcessingExclusion& exclusion) : exclusion_(exclusion), entered_(exclusion.tryEnter()) {}
    ~Try() {
      if (entered_) exclusion_.leave();
    }
    bool entered() const { return entered_; }
    Try(const Try&) = delete;
    Try& operator=(const Try&) = delete;

   private:
    ProcessingExclusion& exclusion_;
    const bool entered_;
  };

 private:
  std::atomic<bool> held_{false};
};

// A reset on the audio thread that never waits: done at once inside the
// exclusion or, when the main thread is inside, owed and done first by the next
// block that enters.
//
// Threads: the audio thread only. Never allocates; never waits.
class OwedReset {
 public:
  // Audio thread: resetNow() inside `exclusion`, or owed when it is taken.
  template <typename Fn>
  void reset(ProcessingExclusion& exclusion, Fn&& resetNow) {
    ProcessingExclusion::Try inside(exclusion);
    if (!inside.entered()) {
      owed_.store(true, std::memory_order_release);
      return;
    }
    owed_.store(false, std::memory_order_relaxed);
    resetNow();
  }

  // Audio thread, inside the exclusion, before the block's work: resetNow()
  // when a reset is owed.
  template <typename Fn>
  void settle(Fn&& resetNow) {
    if (owed_.exchange(false, std::memory_order_acq_rel)) resetNow();
  }

 private:
  std::atomic<bool> owed_{false};
};

// A stop of processing on the audio thread that never waits: done at once
// inside the exclusion or, when the main thread is inside, owed to the main
// thread, which does it in the audio thread's place as soon as it has left.
// A block that enters meanwhile cancels it: the plug-in is in use again.
//
// Threads: stop and cancel on the audio thread, never waiting or allocating;
// settle on the main thread right after each time it leaves the exclusion.
class OwedStop {
 public:
  // Audio thread: stopNow() inside `exclusion`, or owed when it is taken.
  template <typename Fn>
  void stop(ProcessingExclusion& exclusion, Fn&& stopNow) {
    // Owed before trying: a main thread that leaves after this try failed sees
    // it (the fences pair with the one in settle).
    owed_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ProcessingExclusion::Try inside(exclusion);
    if (!inside.entered()) return;
    owed_.store(false);
    stopNow();
  }

  // Audio thread, inside the exclusion at the start of a block.
  void cancel() {
    if (owed_.load(std::memory_order_relaxed)) owed_.store(false);
  }

  // Main thread, outside the exclusion: stopNow() inside it for a stop that
  // the audio thread could not make.
  template <typename Fn>
  void settle(ProcessingExclusion& exclusion, Fn&& stopNow) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (owed_.load()) {
      ProcessingExclusion::Hold hold(exclusion);
      if (owed_.exchange(false)) stopNow();
    }
  }

 private:
  std::atomic<bool> owed_{false};
};

// Main thread: work() inside the exclusion, then, once it is left, any stop
// the audio thread owed meanwhile (stopNow(), inside it again). What each
// plug-in does on the main thread while blocks may come goes through here.
template <typename Work, typename Stop>
void holdThenSettle(ProcessingExclusion& exclusion, OwedStop& owed, Work&& work, Stop&& stopNow) {
  {
    ProcessingExclusion::Hold hold(exclusion);
    work();
  }
  owed.settle(exclusion, stopNow);
}

}  // namespace bridge
