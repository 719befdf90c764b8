// A connection thread processes a block itself when the chain's worker is
// idle. The plug-ins must still see one audio thread at a time, in block
// order, with denormals flushed, and the worker must keep the quiet deadline
// of blocks it never saw.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "chain_rig.h"
#include "util/clock.h"

namespace bridge {
namespace {

using test::at;
using test::ChainRig;
using test::FakePluginOptions;
using test::kWaitBound;
using test::makeFrame;
using test::makeSlot;
using test::TestSlot;

constexpr int kFrames = 64;

unsigned csr() {
#if defined(__SSE__)
  return _mm_getcsr();
#else
  return 0;
#endif
}

// Offers blocks (positions from `next` on) until one is processed on this
// thread; every other goes to the worker, and is waited for so that the worker
// is idle for the next try. False when the bound passes first.
bool processHere(ChainRig& rig, int32_t& next, size_t& outputs) {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  while (std::chrono::steady_clock::now() < until) {
    const bool here = rig.chain().processOrPush(makeFrame(at(next), kFrames, 0.5f));
    next += kFrames;
    ++outputs;
    if (here) return rig.outputs().size() == outputs;
    if (!rig.waitOutputs(outputs)) return false;
  }
  return false;
}

TEST(ChainTurns, AnIdleWorkersBlockIsProcessedByTheCallerWhichKeepsItsSettingsAndCpu) {
  ChainRig rig;
  std::atomic<unsigned> seenCsr{0};
  FakePluginOptions o;
  o.gain = 2.0f;
  o.onProcess = [&] { seenCsr = csr(); };
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  const unsigned before = csr();
  const double audioCpu = threadAudioCpuMs();
  int32_t next = 0;
  size_t outputs = 0;
  ASSERT_TRUE(processHere(rig, next, outputs));
  EXPECT_EQ(a.plugin->processThread.load(), std::this_thread::get_id());
#if defined(__SSE__)
  EXPECT_EQ(seenCsr.load() & 0x8040u, 0x8040u) << "denormals flushed inside the block";
#endif
  EXPECT_EQ(csr(), before) << "the caller's own setting comes back";
  EXPECT_GT(threadAudioCpuMs(), audioCpu) << "the block's time is the chain's, not the network's";
  const std::vector<test::OutputFrame> out = rig.decoded();
  ASSERT_EQ(out.size(), outputs);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].position, at(static_cast<int32_t>(i) * kFrames).position) << "in order";
    EXPECT_EQ(out[i].left[0], 1.0f);
  }
  const ChainStats stats = rig.chain().takeStats();
  EXPECT_EQ(stats.late, 0);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_GT(stats.load, 0.0) << "the caller's block counts in the chain's load";
}

TEST(ChainTurns, TheWorkerKeepsTheQuietDeadlineOfBlocksItNeverSaw) {
  ChainRig rig;
  TestSlot a = makeSlot("a");
  rig.setSlots({a});
  int32_t next = 0;
  size_t outputs = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Round 1: the worker waits with a deadline from its own blocks, which
    // the caller's block moves on. Round 2: it waits with none (quiet), and
    // the caller's block must give it one.
    ASSERT_TRUE(processHere(rig, next, outputs));
    ASSERT_TRUE(a.plugin->waitStopCalls(round)) << "never stopped after the caller's block";
    EXPECT_NE(a.plugin->stopThread.load(), std::this_thread::get_id()) << "stopped by the worker";
    EXPECT_GT(a.plugin->lastStopStep.load(), a.plugin->lastProcessStep.load());
  }
  EXPECT_LT(a.plugin->lastStartStep.load(), a.plugin->lastProcessStep.load()) << "started before its block";
  EXPECT_EQ(a.plugin->resetCalls.load(), 1) << "one run: the turns did not break the stream";
}

TEST(ChainTurns, ABusyWorkerGetsTheBlockInOrderAndARenderChainNeverRunsOnTheCaller) {
  {
    ChainRig rig;
    TestSlot a = makeSlot("a");
    rig.setSlots({a});
    rig.closeGate();
    rig.push(makeFrame(at(0), kFrames));
    ASSERT_TRUE(rig.waitHeld());
    EXPECT_FALSE(rig.chain().processOrPush(makeFrame(at(kFrames), kFrames))) << "the worker has the turn";
    rig.openGate();
    ASSERT_TRUE(rig.waitOutputs(2));
    const std::vector<test::OutputFrame> out = rig.decoded();
    EXPECT_EQ(out[0].position, at(0).position);
    EXPECT_EQ(out[1].position, at(kFrames).position);
  }
  ChainRig::Options render;
  render.dropLate = false;
  ChainRig rig(render);
  TestSlot a = makeSlot("a");
  rig.setSlots({a});
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(rig.chain().processOrPush(makeFrame(at(i * kFrames), kFrames)));
    ASSERT_TRUE(rig.waitOutputs(static_cast<size_t>(i) + 1));
  }
  EXPECT_NE(a.plugin->processThread.load(), std::this_thread::get_id());
}

// A block that took longer than its audio means the chain is falling behind:
// its next blocks go to the worker, whose queue the late rule keeps short,
// until a block is processed in time again.
TEST(ChainTurns, AChainFallingBehindLeavesItsBlocksToTheWorker) {
  ChainRig rig;
  std::atomic<bool> slow{false};
  FakePluginOptions o;
  o.onProcess = [&] {
    if (!slow.load()) return;
    // Spins on the thread's own clock: more CPU than the block's 1.3 ms.
    const double start = threadCpuMs();
    while (threadCpuMs() - start < 5.0) {
    }
  };
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  int32_t next = 0;
  size_t outputs = 0;
  ASSERT_TRUE(processHere(rig, next, outputs)) << "a block in time is the caller's";
  // One slow block, on whichever thread had the turn.
  slow = true;
  rig.chain().processOrPush(makeFrame(at(next), kFrames, 0.5f));
  next += kFrames;
  ASSERT_TRUE(rig.waitOutputs(++outputs));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(rig.chain().processOrPush(makeFrame(at(next), kFrames, 0.5f))) << i;
    next += kFrames;
    ASSERT_TRUE(rig.waitOutputs(++outputs)) << "the worker keeps up with nothing queued, and still has them";
  }
  slow = false;
  // The first block in time is the worker's; then the caller's again.
  EXPECT_FALSE(rig.chain().processOrPush(makeFrame(at(next), kFrames, 0.5f)));
  next += kFrames;
  ASSERT_TRUE(rig.waitOutputs(++outputs));
  EXPECT_TRUE(processHere(rig, next, outputs));
}

// The main thread installs lists and asks for quiet while a connection thread
// streams: every block comes out once, in order, and no two threads are ever
// inside a plug-in at once. ThreadSanitizer checks the hand-over of the turn.
TEST(ChainTurns, TurnsNeverOverlapWhileListsAndQuietComeAndGo) {
  ChainRig rig;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  FakePluginOptions o;
  o.onProcess = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  };
  TestSlot a = makeSlot("a", o), b = makeSlot("b", o);
  rig.setSlots({a});
  constexpr int kBlocks = 3000;
  // Every kSpell blocks the main thread holds still until a block has been
  // processed here (processHere), so that the caller's turn is taken for
  // certain, and handed back while the main thread resumes its lists and
  // quiets.
  constexpr int kSpell = 500;
  std::atomic<bool> done{false}, hold{false}, held{false};
  std::thread main([&] {
    for (int i = 0; !done.load(); ++i) {
      if (hold.load()) {
        held = true;
        while (hold.load() && !done.load()) std::this_thread::yield();
        held = false;
        continue;
      }
      if (i % 3 == 2)
        rig.chain().quietNow();
      else
        rig.setSlots(i % 2 == 0 ? std::vector<TestSlot>{a, b} : std::vector<TestSlot>{a});
    }
  });
  int here = 0, spells = 0;
  int32_t next = 0;
  size_t sent = 0;
  bool held_ok = true;
  while (sent < static_cast<size_t>(kBlocks)) {
    here += rig.chain().processOrPush(makeFrame(at(next), kFrames, 0.5f)) ? 1 : 0;
    next += kFrames;
    if (++sent % kSpell != 0) continue;
    hold = true;
    while (!held.load()) std::this_thread::yield();
    if (processHere(rig, next, sent)) {
      ++here;
      ++spells;
    } else {
      held_ok = false;
    }
    hold = false;
  }
  const bool all = rig.waitOutputs(sent);
  done = true;
  main.join();
  ASSERT_TRUE(all && held_ok);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(spells, kBlocks / kSpell) << "the caller never took the turn in a held spell";
  const std::vector<test::OutputFrame> out = rig.decoded();
  ASSERT_EQ(out.size(), sent);
  for (size_t i = 0; i < sent; ++i) ASSERT_EQ(out[i].position, at(static_cast<int32_t>(i) * kFrames).position) << i;
  const ChainStats stats = rig.chain().takeStats();
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(stats.resets, 1);
  RecordProperty("processed_by_the_caller", here);
}

TEST(ChainTurns, ABlockThatThrowsOnTheCallerIsLostAloneAndTheCallerGoesOn) {
  ChainRig rig;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  FakePluginOptions o;
  o.onProcess = [&] {
    if (std::this_thread::get_id() == caller && !thrown.exchange(true)) throw std::runtime_error("plug-in fault");
  };
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  size_t expected = 0;
  bool afterThrow = false;
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  for (int32_t next = 0; std::chrono::steady_clock::now() < until; next += kFrames) {
    const bool wasThrown = thrown.load();
    const bool here = rig.chain().processOrPush(makeFrame(at(next), kFrames));
    if (here && !wasThrown) {
      EXPECT_EQ(rig.outputs().size(), expected) << "the failed block is lost";
      continue;
    }
    ++expected;
    if (here) {
      afterThrow = true;
      break;
    }
    ASSERT_TRUE(rig.waitOutputs(expected));
  }
  ASSERT_TRUE(afterThrow) << "no block was processed by the caller after the fault";
  EXPECT_EQ(rig.outputs().size(), expected);
  const ChainStats stats = rig.chain().takeStats();
  EXPECT_EQ(stats.dropped, 1);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_EQ(stats.errors[0], "plug-in fault");
}

}  // namespace
}  // namespace bridge
