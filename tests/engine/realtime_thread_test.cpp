/*
 * Tests the per-thread real-time treatment of audio workers against a fake scheduler, which
 * records each call with its calling thread, and a guard that counts granted, refused and slowed
 * threads. A RealtimeThread sets a scheduling policy from its block period. It may join a work
 * interval that it starts and finishes around each begin and end. When the direct way is refused,
 * it hands the request to the guard, which asks the system on the guard's own thread. Steps orders
 * threads that must take turns, and eventually bounds waits on the guard's background work.
 */
#include "engine/realtime_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_realtime_scheduler.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace bridge {
namespace {

using test::FakeRealtimeScheduler;
using Call = FakeRealtimeScheduler::Call;
using Names = std::vector<std::string>;

// The treatment is per thread and stays with it: give each case a thread of its
// own, as each chain worker has.
template <typename F>
void onOwnThread(F body) {
  // Joining before returning keeps the locals captured by the body alive for the whole run.
  std::thread t(body);
  t.join();
}

// Numbered steps that threads of a test take in turn.
class Steps {
 public:
  // Blocks until next has been called at least n times in all, so awaiting a step that has already
  // passed returns at once.
  void await(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return step_ >= n; });
  }
  // notify_all rather than notify_one, because several threads may be waiting for different step
  // numbers.
  void next() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++step_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only ever grows; it starts at 0, so the first next makes step 1.
  int step_ = 0;
};

TEST(RealtimeThread, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // Only the exact string "0" switches the treatment off; unset, empty, padded or other spellings
  // such as "false" or "00" all leave it on.
  const Case cases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"false", true},
                        {"", true},      {"00", true}, {" 0", true}, {"0 ", true}};
  for (const Case& c : cases) EXPECT_EQ(RealtimeThread::enabledFrom(c.value), c.enabled) << (c.value ? c.value : "unset");
}

TEST(RealtimeThread, SwitchedOffGetsOnlyTheInteractiveClass) {
  onOwnThread([] {
    FakeRealtimeScheduler os;
    os.offerInterval = true;
    {
      // With the switch off, the fake offers an interval, yet the only call is one request for the
      // interactive class, whatever block sizes follow.
      RealtimeThread rt(48000.0, os, false);
      rt.begin(128);
      rt.end();
      rt.begin(256);
      rt.end();
    }
    EXPECT_EQ(os.names(), Names{"interactive"});
  });
}

TEST(RealtimeThread, PeriodFromRateAndTimebase) {
  onOwnThread([] {
    struct Case {
      double rate;
      FakeRealtimeScheduler::Timebase base;
      uint64_t ticks;
    };
    // The period is 1024 frames at the rate, in nanoseconds converted through the timebase:
    // 1024/44100 s is 23219954 ns; with a 125/3 base, 1024/65536 s is 15625000 ns, times 3/125,
    // giving 375000 ticks; a zero or negative rate is treated as 48000.
    const Case cases[] = {
        {48000.0, {1, 1}, 21333333},   // 1024 / 48000 s
        {0.0, {1, 1}, 21333333},       // no rate means 48 kHz
        {-44100.0, {1, 1}, 21333333},
        {44100.0, {1, 1}, 23219954},
        {65536.0, {125, 3}, 375000},   // 24 MHz ticks: 15.625 ms
    };
    for (const Case& c : cases) {
      FakeRealtimeScheduler os;
      os.base = c.base;
      RealtimeThread rt(c.rate, os, true);
      EXPECT_EQ(rt.periodFrames(), 1024);
      EXPECT_EQ(rt.periodTicks(), c.ticks) << c.rate;
      ASSERT_EQ(os.calls().size(), 2u);
      // The constructor sets the policy at once, with half the period as computation and the whole
      // period as constraint, then creates the interval.
      EXPECT_EQ(os.calls()[0], (Call{"policy", c.ticks, c.ticks / 2, c.ticks}));
      EXPECT_EQ(os.calls()[1].what, "create");
    }
  });
}

TEST(RealtimeThread, OnePolicyCallPerBlockSizeChange) {
  onOwnThread([] {
    FakeRealtimeScheduler os;
    RealtimeThread rt(48000.0, os, true);
    // Only a change of size sets a policy: 128 frames at 48 kHz gives 2666666 ns and 256 gives
    // 5333333; setPeriod(128) adds nothing because 128 is already current, while setPeriod(64)
    // gives 1333333.
    for (int frames : {1024, 128, 128, 128, 256, 256, 128}) {
      rt.begin(frames);
      rt.end();
    }
    rt.setPeriod(128);
    rt.setPeriod(64);
    EXPECT_EQ(os.policyPeriods(), (std::vector<uint64_t>{21333333, 2666666, 5333333, 2666666, 1333333}));
    EXPECT_FALSE(rt.hasWorkInterval()) << "the fake offers none by default, as on this system";
  });
}

TEST(RealtimeThread, WorkIntervalRenewedPerBlock) {
  onOwnThread([] {
    FakeRealtimeScheduler os;
    os.offerInterval = true;
    {
      RealtimeThread rt(48000.0, os, true);
      EXPECT_EQ(os.lastName, "Krevlo Bridge chain");
      ASSERT_TRUE(rt.hasWorkInterval());
      rt.begin(128);
      EXPECT_TRUE(rt.inInterval());
      rt.end();
      EXPECT_FALSE(rt.inInterval());
      rt.begin(128);  // left open: destruction finishes it
    }
    // Expected order: policy, create and join in the constructor; the first begin(128) changes the
    // period before its start; destruction finishes the open block, then leaves and releases;
    // calls[4] is that first start, with its start time in a and its deadline in b.
    const std::vector<Call> calls = os.calls();
    const Names names = os.names();
    EXPECT_EQ(names, (Names{"policy", "create", "join", "policy", "start", "finish", "start", "finish", "leave", "release"}));
    // The deadline is one block period after the start.
    EXPECT_EQ(calls[4].b - calls[4].a, 2666666u);
    EXPECT_EQ(calls[8].a, 42u) << "left with the join's token";
  });
}

TEST(RealtimeThread, FailedJoinOrStartLeavesTheIntervalOut) {
  onOwnThread([] {
    {
      FakeRealtimeScheduler os;
      os.offerInterval = true;
      // A failed join releases the interval straight away, so later blocks only set their period
      // and never start one.
      os.joinSucceeds = false;
      {
        RealtimeThread rt(48000.0, os, true);
        EXPECT_FALSE(rt.hasWorkInterval());
        rt.begin(128);
        rt.end();
      }
      EXPECT_EQ(os.names(), (Names{"policy", "create", "join", "release", "policy"}));
    }
    {
      FakeRealtimeScheduler os;
      os.offerInterval = true;
      // A nonzero start result keeps the block outside the interval, so no finish follows, but the
      // joined interval is still left and released on destruction.
      os.startResult = 5;
      {
        RealtimeThread rt(48000.0, os, true);
        rt.begin(1024);
        EXPECT_FALSE(rt.inInterval());
        rt.end();
      }
      EXPECT_EQ(os.names(), (Names{"policy", "create", "join", "start", "leave", "release"}));
    }
  });
}

TEST(RealtimeThread, RefusedDirectWayAsksTheGuardOnceAndNeverWaits) {
  // EPERM makes the fake refuse SCHED_FIFO, so the request passes to the guard; the system answer
  // then reports a RealtimeKit grant at priority 20.
  FakeRealtimeScheduler os;
  os.refusal = EPERM;
  os.systemGrant.way = RealtimeScheduler::Grant::Way::RealtimeKit;
  os.systemGrant.priority = 20;
  RealtimeGuard guard(os);
  pid_t tid = 0;
  std::thread::id worker;
  onOwnThread([&] {
    tid = gettid();
    worker = std::this_thread::get_id();
    RealtimeThread rt(48000.0, os, true, &guard);
    for (int frames : {128, 256, 128}) {
      rt.begin(frames);
      rt.end();
    }
    // Counts are read only after settle, since the request is handled on the guard's thread.
    guard.settle();
    EXPECT_EQ(guard.counts().realtime, 1);
    EXPECT_EQ(rt.periodFrames(), 128) << "the period is still followed";
  });
  // Asked for the priority of 1024 frames, for the worker's kernel thread, on
  // the guard's thread (in any order with the worker's own calls); later block
  // sizes ask nothing, neither the system nor the service.
  const std::vector<Call> calls = os.calls();
  const std::vector<std::thread::id> threads = os.threads();
  std::vector<Call> byWorker, byOthers;
  // Calls are split by the thread that made them, which the fake records alongside each call.
  for (size_t i = 0; i < calls.size(); ++i) (threads[i] == worker ? byWorker : byOthers).push_back(calls[i]);
  EXPECT_EQ(byWorker, (std::vector<Call>{{"policy", 21333333, 10666666, 21333333}, {"create"}}));
  EXPECT_EQ(byOthers, (std::vector<Call>{{"system", 72, 0, 0, tid}})) << "the worker never asks the service itself";
  EXPECT_EQ(guard.counts().threads, 0) << "it left as it ended";
}

TEST(RealtimeThread, CarrierTakesTheFirstWayGranted) {
  using Way = RealtimeScheduler::Grant::Way;
  struct Case {
    int refusal;
    Way service;
    Names calls;
    int realtime, refused;
  };
  // In the first case the carrier's own request succeeds and the system is never asked; in the
  // others EPERM sends it to the system, where a RealtimeKit answer counts as real-time and a Nice
  // answer as refused, its reason joined to the refusal.
  const Case cases[] = {
      {0, Way::Nice, {"carrier"}, 1, 0},
      {EPERM, Way::RealtimeKit, {"carrier", "system"}, 1, 0},
      {EPERM, Way::Nice, {"carrier", "system"}, 0, 1},
  };
  for (const Case& c : cases) {
    FakeRealtimeScheduler os;
    os.refusal = c.refusal;
    os.systemGrant.way = c.service;
    os.systemGrant.why = "RealtimeKit is not running";
    RealtimeGuard guard(os);
    onOwnThread([&] {
      RealtimeGuard::Ticket ticket;
      raiseCarrier(os, guard, ticket);
      guard.settle();
      EXPECT_EQ(os.names(), c.calls);
      EXPECT_EQ(os.calls()[0].a, uint64_t{kCarrierPriority});
      if (c.refusal != 0) {
        EXPECT_EQ(os.calls()[1], (Call{"system", kCarrierPriority, 1, 0, gettid()}));
      }
      const RealtimeGuard::Counts counts = guard.counts();
      EXPECT_EQ(counts.realtime, c.realtime);
      EXPECT_EQ(counts.refused, c.refused);
      if (c.refused != 0) {
        EXPECT_EQ(counts.why, "SCHED_FIFO refused (Operation not permitted), RealtimeKit is not running");
      }
      // Lowering puts the thread back in the normal class and takes it out of the guard's thread
      // count.
      lowerCarrier(os, guard, ticket);
      EXPECT_EQ(os.names().back(), "normal");
      EXPECT_EQ(guard.counts().threads, 0);
    });
  }
}

TEST(RealtimeThread, WhatAudioThreadsGetIsSaidAndSaidAgainWhenItChanges) {
  using Grant = RealtimeScheduler::Grant;
  struct Case {
    Grant grant;
    const char* line;
  };
  const Case cases[] = {
      {{Grant::Way::Direct, 78, 0, ""}, "audio threads: real-time priority 78 (SCHED_FIFO)"},
      {{Grant::Way::RealtimeKit, 20, 0, ""}, "audio threads: real-time priority 20 (through RealtimeKit)"},
      {{Grant::Way::Nice, 0, -5, "RealtimeKit refused (no)"},
       "audio threads: not real-time: RealtimeKit refused (no); nice level -5 instead; see README"},
      {{Grant::Way::Off, 0, 0, ""}, "audio threads: not real-time: switched off by QUILLET_RT=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(RealtimeThread::describe(c.grant), c.line);

  // The count, with the priority the thread really has; a second worker
  // refused by the service changes it, and is said with its reason.
  FakeRealtimeScheduler os;
  os.priorityNow = 72;
  os.systemGrant.why = "RealtimeKit refused (too many threads)";
  RealtimeGuard guard(os);
  testing::internal::CaptureStderr();
  // The first worker reaches step 1 and waits for 3; the second arrives, makes step 2 and ends;
  // the main thread makes 3, so the first leaves only after the second has.
  Steps steps;
  std::thread first([&] {
    RealtimeThread rt(48000.0, os, true, &guard);
    guard.settle();
    steps.next();
    steps.await(3);
  });
  steps.await(1);
  std::thread second([&] {
    // Set before the second constructor runs, so only the second worker is refused directly.
    os.refusal = EPERM;
    RealtimeThread rt(48000.0, os, true, &guard);
    guard.settle();
    steps.next();
  });
  second.join();
  guard.settle();
  steps.next();
  first.join();
  guard.settle();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio threads: real-time priority 72 (SCHED_FIFO), 1 of 1\n"
            "audio threads: real-time priority 72 (SCHED_FIFO), 1 of 2; 1 refused: SCHED_FIFO refused (Operation "
            "not permitted), RealtimeKit refused (too many threads)\n"
            "audio threads: real-time priority 72 (SCHED_FIFO), 1 of 1\n")
      << "said again as the refused thread left; nothing once none is left";
}

// Waits, bounded, for `done`; false when it never held.
template <typename F>
bool eventually(F done) {
  // Twenty seconds bounds the wait, polling every 5 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// SIGXCPU is what the kernel sends at the soft limit; here it is sent by hand.
// The thread it lands on is slowed when it is a real-time audio thread; on any
// other thread every real-time audio thread is. A slowed thread gets its
// priority back, by its kernel id from the guard's thread, once it is seen
// waiting and its back-off has passed.
TEST(RealtimeGuard, SlowsTheThreadThatRanOverAndGivesItsPriorityBackOnceItWaits) {
  FakeRealtimeScheduler os;
  // While the fake reports the threads as running, a slowed thread is not given its priority back.
  os.asleep = false;
  RealtimeGuard guard(os, true);
  Steps steps;
  pid_t tids[2] = {};
  RealtimeGuard::Ticket tickets[2];
  std::thread audio[2];
  // Both threads enroll with directly granted priorities 70 and 71; thread 0 signals itself only
  // after both have done so, at step 2.
  for (int i = 0; i < 2; ++i)
    audio[i] = std::thread([&, i] {
      tids[i] = gettid();
      tickets[i] = guard.enroll(false);
      guard.grantedDirectly(tickets[i], 70 + i);
      steps.next();
      if (i == 0) {
        steps.await(2);
        // The signal is aimed at this thread, so the handler runs here and slows only this thread.
        pthread_kill(pthread_self(), SIGXCPU);
        EXPECT_TRUE(guard.slowed(tickets[0])) << "slowed on the spot, by the handler";
        steps.next();
      }
      steps.await(4);
      guard.leave(tickets[i]);
    });
  steps.await(3);
  EXPECT_FALSE(guard.slowed(tickets[1])) << "the other audio thread keeps its priority";
  RealtimeGuard::Counts counts = guard.counts();
  EXPECT_EQ(counts.realtime, 1);
  EXPECT_EQ(counts.slowed, 1);
  EXPECT_EQ(counts.slowings, 1u);
  for (const Call& call : os.calls()) EXPECT_NE(call.what, "fifo") << "not given back while it runs";

  // Now the fake reports the threads as waiting, so the guard may restore thread 0 once its
  // back-off passes; the loop polls until both count as real-time.
  os.asleep = true;
  ASSERT_TRUE(eventually([&] { return guard.counts().realtime == 2; })) << "never given its priority back";
  bool restored = false;
  for (const Call& call : os.calls())
    if (call.what == "fifo") restored = call == Call{"fifo", 70, 0, 0, tids[0]};
  EXPECT_TRUE(restored) << "its own priority, for its kernel thread";

  // Landing on a thread that is no audio thread: both are slowed.
  os.asleep = false;
  // Sent to the test thread, which is no audio thread, so every real-time audio thread is slowed
  // and none remain real-time.
  pthread_kill(pthread_self(), SIGXCPU);
  counts = guard.counts();
  EXPECT_EQ(counts.realtime, 0);
  EXPECT_EQ(counts.slowed, 2);
  // Step 4 lets both audio threads leave the guard.
  steps.next();
  for (std::thread& t : audio) t.join();
  EXPECT_EQ(guard.counts().threads, 0);
}

#if defined(__SSE__)
TEST(RealtimeThread, FlushesDenormalsOnItsOwnThreadOnly) {
  // The register bits whose presence the test checks: set inside the worker, clear on the test
  // thread.
  constexpr unsigned kBits = 0x8040;
  ASSERT_EQ(_mm_getcsr() & kBits, 0u) << "the test thread starts without flushing";
  unsigned inside = 0;
  float product = 1.0f;
  std::thread worker([&] {
    FakeRealtimeScheduler os;
    RealtimeThread rt(48000.0, os, false);  // flushing does not depend on the switch
    inside = _mm_getcsr() & kBits;
    // volatile forces the multiplication to happen at run time, under the worker's register state.
    volatile float tiny = 1e-30f;
    product = tiny * 1e-10f;  // a denormal result
  });
  worker.join();
  EXPECT_EQ(inside, kBits);
  EXPECT_EQ(product, 0.0f);
  // The control register belongs to each thread, so the test thread's bits are unchanged after the
  // worker ends.
  EXPECT_EQ(_mm_getcsr() & kBits, 0u);
}
#endif

TEST(RealtimeThread, SystemSchedulerNeverFailsTheThread) {
  // Without privilege SCHED_FIFO is refused and the thread simply runs on.
  bool ran = false;
  std::thread worker([&] {
    // With the real system scheduler, begin and end go on working whether or not the policy is
    // granted, including a jump to 4096 frames.
    RealtimeThread rt(48000.0, systemRealtimeScheduler(), true);
    EXPECT_FALSE(rt.hasWorkInterval());
    for (int frames : {128, 128, 4096}) {
      rt.begin(frames);
      rt.end();
    }
    ran = true;
  });
  worker.join();
  EXPECT_TRUE(ran);
}

TEST(RealtimeThread, FifoPriorityFollowsThePeriod) {
  int last = 100;
  // From 0.5 ms to 10 s the priority never rises as the period grows and stays within 60 to 80;
  // last starts at 100, so the first comparison always holds.
  for (uint64_t ns : {500000ull, 2666666ull, 21333333ull, 85333333ull, 10000000000ull}) {
    const int p = fifoPriorityFor(ns, 0);
    EXPECT_LE(p, last) << ns;
    EXPECT_GE(p, 60);
    EXPECT_LE(p, 80);
    last = p;
  }
  // A nonzero second argument is an upper limit on the result.
  EXPECT_EQ(fifoPriorityFor(500000, 20), 20) << "an RLIMIT_RTPRIO allowance caps it";
}

}  // namespace
}  // namespace bridge
