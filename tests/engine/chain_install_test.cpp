// Slot lists installed while blocks stream: the worker takes each over between
// two blocks, and a main thread held up while installing never holds up the
// audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chain_rig.h"

namespace bridge {
namespace {

using test::at;
using test::ChainRig;
using test::FakePluginOptions;
using test::kWaitBound;
using test::makeFrame;
using test::makeSlot;
using test::TestSlot;

// Opened once; waits are bounded.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr int kBlock = 128;

// Input sample i: distinct values that every gain-1 plug-in and delay line
// passes through exactly.
float sampleAt(int64_t i) { return static_cast<float>(i % 4096 + 1) / 4096.0f; }

std::vector<uint8_t> blockAt(int b) {
  std::vector<float> left(kBlock), right(kBlock);
  for (int k = 0; k < kBlock; ++k) {
    left[k] = sampleAt(int64_t{b} * kBlock + k);
    right[k] = -left[k];
  }
  return makeFrame(at(b * kBlock), left, right);
}

SlotList listOf(const std::vector<const TestSlot*>& slots) {
  SlotList list;
  for (const TestSlot* t : slots) list.push_back(t->slot);
  return list;
}

// The main thread keeps changing the list (and re-reading latencies) while a
// connection thread streams. Two delaying slots stay throughout, one through
// its plug-in and one bypassed through the chain's own delay line, so the
// output is the input moved by their latency, sample for sample, whatever joins
// or leaves; a plug-in that leaves is stopped on the worker, after its last
// block, before setSlots returns.
TEST(ChainInstall, ListsChangedUnderAStreamLoseNoBlockAndKeepTheAlignment) {
  constexpr int kBlocks = 400, kChanges = 40, kAhead = 8, kWet = 100, kDry = 20, kLatency = kWet + kDry;
  ChainRig rig;
  FakePluginOptions wet, dry;
  wet.latency = kWet;
  dry.latency = kDry;
  const TestSlot d = makeSlot("d", wet), e = makeSlot("e", dry);
  const TestSlot x = makeSlot("x"), y = makeSlot("y"), z = makeSlot("z");
  e.slot->bypass = true;
  const std::vector<std::vector<const TestSlot*>> lists = {
      {&d, &x, &e}, {&d, &x, &y, &e}, {&d, &e, &y}, {&d, &e}, {&z, &d, &x, &e}, {&d, &y, &e, &z},
  };
  rig.chain().setSlots(listOf({&d, &e}));
  std::vector<const TestSlot*> current = {&d, &e};

  std::atomic<bool> fed{true};
  std::thread connection;
  // Joined on every way out, ASSERTs included.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{connection};
  connection = std::thread([&] {
    for (int b = 0; b < kBlocks; ++b) {
      // A steady stream, never far ahead of the worker.
      if (b >= kAhead && !rig.waitOutputs(static_cast<size_t>(b - kAhead))) {
        fed = false;
        return;
      }
      rig.push(blockAt(b));
    }
  });

  ASSERT_TRUE(rig.waitOutputs(1));
  const std::thread::id worker = d.plugin->processThread.load();
  size_t nextList = 0;
  for (int change = 0; change < kChanges; ++change) {
    SCOPED_TRACE(change);
    // Spread over the stream: each change lands while blocks flow.
    if (!rig.waitOutputs(static_cast<size_t>((change + 1) * kBlocks / (kChanges + 2)))) break;
    if (change % 3 == 2) {
      EXPECT_EQ(rig.chain().refreshLatency(), kLatency);
      continue;
    }
    const std::vector<const TestSlot*>& next = lists[nextList++ % lists.size()];
    std::vector<int> stopsBefore;
    for (const TestSlot* t : current) stopsBefore.push_back(t->plugin->stopCalls.load());
    rig.chain().setSlots(listOf(next));
    EXPECT_EQ(rig.chain().latency.load(), kLatency);
    for (size_t i = 0; i < current.size(); ++i) {
      const TestSlot& t = *current[i];
      if (std::find(next.begin(), next.end(), &t) != next.end()) continue;
      SCOPED_TRACE(t.slot->key);
      EXPECT_GT(t.plugin->stopCalls.load(), stopsBefore[i]) << "stopped before setSlots returned";
      EXPECT_EQ(t.plugin->stopThread.load(), worker);
      EXPECT_GT(t.plugin->lastStopStep.load(), t.plugin->lastProcessStep.load()) << "after its last block";
    }
    current = next;
  }
  connection.join();
  ASSERT_TRUE(fed.load());
  ASSERT_TRUE(rig.waitOutputs(kBlocks));

  // Every block came out (the first holds what its latency leaves of it), in
  // one run, aligned and intact.
  std::vector<test::OutputFrame> frames = rig.decoded();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kBlocks));
  test::Timeline t = joinOutputs(frames);
  EXPECT_EQ(t.start, 0);
  ASSERT_EQ(t.left.size(), static_cast<size_t>(kBlocks * kBlock - kLatency));
  for (size_t i = 0; i < t.left.size(); ++i) {
    ASSERT_EQ(t.left[i], sampleAt(static_cast<int64_t>(i))) << "left at " << i;
    ASSERT_EQ(t.right[i], -sampleAt(static_cast<int64_t>(i))) << "right at " << i;
  }
  ChainStats stats = rig.chain().takeStats();
  EXPECT_EQ(stats.resets, 1);
  EXPECT_EQ(stats.late, 0);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(d.plugin->processCalls.load(), kBlocks);
  EXPECT_EQ(e.plugin->processCalls.load(), 0);
}

// A main thread stuck in a plug-in call while installing (here a latency query
// that waits for the test) leaves the worker running the list it has: blocks
// keep coming out, and slots() still answers, until the call returns and the
// new installation goes live.
TEST(ChainInstall, AMainThreadHeldWhileInstallingDoesNotHoldTheAudio) {
  struct Hold {
    std::atomic<bool> armed{false};
    Latch entered, released;
  };
  struct Case {
    const char* name;
    bool refresh;  // refreshLatency of the installed list; else setSlots adding a slot
  };
  const Case cases[] = {{"setSlots", false}, {"refreshLatency", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = std::make_shared<Hold>();
    FakePluginOptions held;
    held.onLatency = [hold] {
      if (!hold->armed.exchange(false)) return;
      hold->entered.open();
      hold->released.wait();
    };
    ChainRig rig;
    const TestSlot a = makeSlot("a", c.refresh ? held : FakePluginOptions{});
    const TestSlot b = makeSlot("b", held);
    rig.chain().setSlots(listOf({&a}));
    rig.push(blockAt(0));
    ASSERT_TRUE(rig.waitOutputs(1));

    hold->armed = true;
    std::thread main([&] {
      if (c.refresh) {
        rig.chain().refreshLatency();
      } else {
        rig.chain().setSlots(listOf({&a, &b}));
      }
    });
    // No ASSERT until the main thread is let go and joined.
    const bool entered = hold->entered.wait();
    EXPECT_TRUE(entered);
    constexpr int kHeldBlocks = 8;
    for (int i = 1; i <= kHeldBlocks; ++i) rig.push(blockAt(i));
    EXPECT_TRUE(rig.waitOutputs(1 + kHeldBlocks)) << "blocks flow while the main thread is held";
    EXPECT_EQ(a.plugin->processCalls.load(), 1 + kHeldBlocks);
    EXPECT_EQ(rig.chain().slots(), listOf({&a}));
    EXPECT_EQ(b.plugin->processCalls.load(), 0);
    hold->released.open();
    main.join();

    rig.push(blockAt(kHeldBlocks + 1));
    ASSERT_TRUE(rig.waitOutputs(2 + kHeldBlocks));
    EXPECT_EQ(rig.chain().slots(), c.refresh ? listOf({&a}) : listOf({&a, &b}));
    EXPECT_EQ(b.plugin->processCalls.load(), c.refresh ? 0 : 1);
    EXPECT_EQ(rig.chain().takeStats().resets, 1);
  }
}

}  // namespace
}  // namespace bridge
