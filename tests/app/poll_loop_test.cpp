// The application loop: timers on a hand-moved clock, the main queue,
// descriptors, and waking up for work posted from another thread; and the loop
// services plug-ins get from it in the terminal front end.
#include "app/shell/poll_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/shell/poll_editor_windows.h"

#include <memory>
#include <string>
#include <thread>

#include "support/manual_clock.h"

namespace bridge {
namespace {

TEST(PollLoop, TimersRunInDueOrderAndRepeatingOnesKeepTheirBeat) {
  MainQueue queue;
  test::ManualClock clock;
  PollLoop loop(queue, clock.fn());
  std::string log;
  loop.after(10, [&] { log += "a"; });
  loop.after(5, [&] { log += "b"; });
  loop.every(4, [&] { log += "c"; });
  EXPECT_EQ(loop.nextTimeoutMs(), 4);
  for (int i = 0; i < 12; ++i) {
    clock.advance(1);
    loop.runReady();
  }
  EXPECT_EQ(log, "cbcac");
  // Missed beats are skipped, not run in a burst.
  clock.advance(100);
  loop.runReady();
  EXPECT_EQ(log, "cbcacc");
  EXPECT_EQ(loop.nextTimeoutMs(), 4);
}

TEST(PollLoop, JobsRunInOrderAndATimerForNowWaitsForTheNextPass) {
  MainQueue queue;
  test::ManualClock clock;
  PollLoop loop(queue, clock.fn());
  std::string log;
  loop.post([&] {
    log += "1";
    loop.post([&] { log += "3"; });
  });
  loop.post([&] { log += "2"; });
  loop.after(0, [&] {
    log += "t";
    loop.after(0, [&] { log += "u"; });
  });
  EXPECT_TRUE(loop.runReady());
  EXPECT_EQ(log, "t123");
  EXPECT_TRUE(loop.runReady());
  EXPECT_EQ(log, "t123u");
  EXPECT_FALSE(loop.runReady());
}

TEST(PollLoop, QuitStopsBeforeTheNextJob) {
  MainQueue queue;
  PollLoop loop(queue);
  int ran = 0;
  loop.post([&] {
    ++ran;
    loop.quit();
  });
  loop.post([&] { ++ran; });
  loop.run();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(queue.pending(), 1u);
}

TEST(PollLoop, ADescriptorIsServedBetweenBatchesHoweverMuchIsQueued) {
  MainQueue queue;
  PollLoop loop(queue);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "q", 1), 1);  // a signal or a typed "quit" is waiting
  int ran = 0;
  for (int i = 0; i < 100000; ++i) loop.post([&] { ++ran; });
  loop.watch(fds[0], [&] { loop.quit(); });
  loop.run();
  EXPECT_GT(ran, 0);
  EXPECT_LT(ran, 100000);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PollLoop, WakesForAnotherThreadsPostAndForADescriptor) {
  MainQueue queue;
  PollLoop loop(queue);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string log;
  std::thread poster;
  loop.watch(fds[0], [&] {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    log += c;
    loop.unwatch(fds[0]);
    poster = std::thread([&] {
      loop.post([&] {
        log += "p";
        loop.quit();
      });
    });
  });
  std::thread writer([&] { ASSERT_EQ(::write(fds[1], "w", 1), 1); });
  loop.run();
  writer.join();
  poster.join();
  EXPECT_EQ(log, "wp");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PollLoop, RemovableTimersRunUntilRemovedAlsoFromInsideACall) {
  MainQueue queue;
  test::ManualClock clock;
  PollLoop loop(queue, clock.fn());
  std::string log;
  int bCalls = 0;
  uint64_t b = 0, e = 0;
  const uint64_t a = loop.addTimer(2, [&] { log += "a"; });
  // b ends itself in its second call; d ends e, due in the same pass after it.
  b = loop.addTimer(3, [&] {
    log += "b";
    if (++bCalls == 2) loop.remove(b);
  });
  const uint64_t d = loop.addTimer(4, [&] {
    log += "d";
    loop.remove(e);
  });
  e = loop.addTimer(4, [&] { log += "e"; });
  EXPECT_EQ(loop.removables(), 4u);
  for (int i = 0; i < 8; ++i) {
    clock.advance(1);
    loop.runReady();
  }
  EXPECT_EQ(log, "abdabada");
  EXPECT_EQ(loop.removables(), 2u);

  loop.remove(a);
  loop.remove(d);
  loop.remove(b);  // gone already: nothing
  loop.remove(0);
  EXPECT_EQ(loop.removables(), 0u);
  EXPECT_EQ(loop.nextTimeoutMs(), -1);
  clock.advance(100);
  EXPECT_FALSE(loop.runReady());
  EXPECT_EQ(log, "abdabada");
}

// Installs a window layer for one scope.
struct Installed {
  explicit Installed(EditorWindows* windows) { setEditorWindows(windows); }
  ~Installed() { setEditorWindows(nullptr); }
};

// Quits `loop` after `turns` more passes of its poll, each ended by a 1 ms
// timer at the latest; a watch still registered and ready is called in each.
void quitAfterTurns(PollLoop& loop, int turns) {
  auto left = std::make_shared<int>(turns);
  auto id = std::make_shared<uint64_t>(0);
  *id = loop.addTimer(1, [&loop, left, id] {
    if (--*left > 0) return;
    loop.remove(*id);
    loop.quit();
  });
}

TEST(PollEditorWindows, DescriptorWatchesReportTheirConditionsUntilRemoved) {
  struct Case {
    const char* name;
    bool watchWriteEnd;
    uint32_t flags;
    bool writeByte, closeWriteEnd;
    uint32_t expected;
  } cases[] = {
      {"readable", false, kFdRead, true, false, kFdRead},
      {"writable", true, kFdWrite, false, false, kFdWrite},
      {"hung up", false, kFdRead, false, true, kFdRead},
  };
  for (const Case& c : cases) {
    MainQueue queue;
    PollLoop loop(queue);
    PollEditorWindows windows(loop);
    Installed installed(&windows);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (c.writeByte) {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
    if (c.closeWriteEnd) ::close(fds[1]);
    int calls = 0;
    uint32_t met = 0;
    uint64_t id = 0;
    // Still ready after the first call, so a watch that outlived its removal
    // would be called again in the turns that follow.
    id = editorAddFd(c.watchWriteEnd ? fds[1] : fds[0], c.flags, [&](uint32_t flags) {
      if (++calls > 1) return loop.quit();
      met = flags;
      editorRemove(id);
      quitAfterTurns(loop, 3);
    });
    EXPECT_NE(id, 0u) << c.name;
    loop.after(20000, [&] { loop.quit(); });  // a bound only a fault reaches
    loop.run();
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(met, c.expected) << c.name;
    EXPECT_EQ(loop.removables(), 0u) << c.name;
    ::close(fds[0]);
    if (!c.closeWriteEnd) ::close(fds[1]);
  }
}

TEST(PollEditorWindows, AWatchOfAClosedDescriptorEndsWithoutSpinning) {
  MainQueue queue;
  PollLoop loop(queue);
  PollEditorWindows windows(loop);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  uint32_t met = 0;
  EXPECT_NE(windows.addFd(fds[0], kFdRead, [&](uint32_t flags) {
    if (++calls > 1) return loop.quit();
    met = flags;
    // Not removed here: the loop has ended the watch itself.
    quitAfterTurns(loop, 3);
  }), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
  loop.after(20000, [&] { loop.quit(); });  // a bound only a fault reaches
  loop.run();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(met & kFdError);
  EXPECT_TRUE(met & kFdGone);
  EXPECT_EQ(loop.removables(), 0u);
}

TEST(PollEditorWindows, OffersTheLoopButNoWindows) {
  MainQueue queue;
  test::ManualClock clock;
  PollLoop loop(queue, clock.fn());
  PollEditorWindows windows(loop);
  Installed installed(&windows);
  EXPECT_FALSE(clapWindowsSupported());
  bool attached = false;
  EXPECT_EQ(clapOpenWindow("Gain", 100, 100, true, [&](void*) { return attached = true; }, [] {}), nullptr);
  EXPECT_FALSE(attached);
  // A plug-in's timer, period 0 taken as the shortest.
  int fired = 0;
  const uint64_t id = editorAddTimer(0, [&] { ++fired; });
  ASSERT_NE(id, 0u);
  clock.advance(1);
  loop.runReady();
  EXPECT_EQ(fired, 1);
  editorRemove(id);
  clock.advance(10);
  loop.runReady();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace bridge
