// The CLAP plug-in wrapper against a plug-in that enforces its thread and
// lifecycle rules: edits that reach it with no audio, restarts for a new
// latency, audio-thread requests and logs, stopping on the chain's worker (when
// plug-ins leave it, when it shuts down and when it goes quiet), and scratch
// buffers of their own for extra ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clap_strict_fixture.h"
#include "engine/chain.h"
#include "support/audio_frames.h"

namespace bridge::test {
namespace {

using ClapRulesTest = ClapStrictFixture;

TEST_F(ClapRulesTest, EditsWithoutAudioReachTheSavedStateMergedPerParameter) {
  struct Case {
    const char* name;
    int blocksFirst;  // blocks before the edits, then a stop as a quiet chain's
  };
  for (const Case c : {Case{"never processed", 0}, Case{"processed, then stopped", 2}}) {
    SCOPED_TRACE(c.name);
    auto p = strict("effect");
    if (c.blocksFirst) {
      runOnAudioThread(*p, c.blocksFirst);
      stopOnAudioThread(*p);
    }
    const KrevloClapStrictRecord before = strictRecord();
    // Many moves of one knob while no audio flows; the last one counts.
    for (int i = 1; i <= 50; ++i) p->setParam(0, i / 62.5f);
    const std::vector<uint8_t> blob = p->getState();
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.flushEvents - before.flushEvents, 1);
    EXPECT_EQ(after.blocks, before.blocks);

    auto q = strict("effect");
    ASSERT_TRUE(q->setState(blob));
    float value = 0.0f;
    std::string text;
    ASSERT_TRUE(q->getParam(0, value, text));
    EXPECT_FLOAT_EQ(value, 0.8f);
    EXPECT_EQ(text, "0.80");
    queue.drain();  // the idle flush jobs find nothing left to deliver
    EXPECT_EQ(strictRecord().flushEvents, after.flushEvents);
  }
}

TEST_F(ClapRulesTest, EditsThatWaitWithNoBlockAreFlushedFromTheMainQueue) {
  const KrevloClapStrictRecord before = strictRecord();  // the image outlives a test
  auto p = strict("effect");
  p->setParam(0, 0.5f);
  p->setParam(0, 0.75f);
  EXPECT_EQ(queue.pending(), 1u);  // one job for any number of edits
  queue.drain();
  const KrevloClapStrictRecord r = strictRecord();
  EXPECT_EQ(r.flushEvents - before.flushEvents, 1);
  EXPECT_EQ(r.blocks, before.blocks);

  // The plug-in's own request is answered while idle, too.
  const clap_host_t* h = strictHost();
  auto params = static_cast<const clap_host_params_t*>(h->get_extension(h, CLAP_EXT_PARAMS));
  params->request_flush(h);
  queue.drain();
  EXPECT_EQ(strictRecord().flushes, r.flushes + 1);
}

TEST_F(ClapRulesTest, LatencyChangeRestartsThePluginAndKeepsItsValues) {
  struct Case {
    const char* name;
    bool audio;  // blocks run: the request comes from the audio thread
  };
  for (const Case c : {Case{"idle", false}, Case{"with audio", true}}) {
    SCOPED_TRACE(c.name);
    auto p = strict("effect");
    int latencyCalls = 0;
    p->latencyChanged = [&] { ++latencyCalls; };
    EXPECT_EQ(p->latencySamples(), 4);
    const KrevloClapStrictRecord before = strictRecord();
    p->setParam(0, 0.5f);
    p->setParam(1, 0.25f);  // 16 samples
    if (c.audio) runOnAudioThread(*p, 2);
    ASSERT_TRUE(drainUntil([&] { return latencyCalls > 0; }));
    queue.drain();
    EXPECT_EQ(latencyCalls, 1);
    EXPECT_EQ(p->latencySamples(), 16);
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.deactivates - before.deactivates, 1);
    EXPECT_EQ(after.activates - before.activates, 1);
    float level = 0.0f;
    std::string text;
    ASSERT_TRUE(p->getParam(0, level, text));
    EXPECT_FLOAT_EQ(level, 0.5f);
    // Processing starts again with the next block.
    runOnAudioThread(*p, 1);
    EXPECT_EQ(strictRecord().starts - after.starts, 1);
  }
}

TEST_F(ClapRulesTest, AudioThreadRequestsAndLogsCoalesceIntoOneMainJob) {
  const int callsBefore = strictRecord().onMainThreadCalls;
  auto p = strict("effect");
  ::testing::internal::CaptureStderr();
  runOnAudioThread(*p, 10);  // each block asks for a callback; the first logs
  const std::string printedMeanwhile = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printedMeanwhile, "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(drainUntil([&] { return strictRecord().onMainThreadCalls > callsBefore; }));
  queue.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[clap] strict plug-in: first block\n");
  EXPECT_EQ(strictRecord().onMainThreadCalls - callsBefore, 1);
}

TEST_F(ClapRulesTest, ExtraPortsDoNotShareBuffers) {
  const int blocksBefore = strictRecord().blocks;
  auto p = strict("sidechain");
  runOnAudioThread(*p, 3);
  const KrevloClapStrictRecord r = strictRecord();
  EXPECT_EQ(r.blocks - blocksBefore, 3);
  EXPECT_EQ(r.sidePeak, 0.0f);  // the aux output wrote 1.0 every block
}

// A chain slot "s" holding `plugin`.
std::shared_ptr<Slot> slotOf(std::unique_ptr<Plugin> plugin) {
  auto slot = std::make_shared<Slot>();
  slot->key = "s";
  slot->plugin = std::shared_ptr<Plugin>(std::move(plugin));
  return slot;
}

// A chain whose released slot lists land in `released`, as the owner's main
// thread would receive them.
struct StrictChain {
  std::mutex mutex;
  std::vector<SlotList> released;
  std::atomic<int> outputs{0};
  std::unique_ptr<Chain> chain;

  explicit StrictChain(const SlotList& slots = {}) {
    ChainHooks hooks;
    hooks.release = [this](SlotList list) {
      std::lock_guard<std::mutex> lock(mutex);
      released.push_back(std::move(list));
    };
    chain = std::make_unique<Chain>(1, 48000.0, [this](std::vector<uint8_t>&) { ++outputs; }, false,
                                    std::move(hooks));
    if (!slots.empty()) chain->setSlots(slots);
  }
  bool pushAndWait(int count) {
    const int target = outputs.load() + count;
    FrameSpec spec;
    for (int i = 0; i < count; ++i) {
      spec.position = 64 * (outputs.load() + i);
      chain->push(makeFrame(spec, 64, 0.5f));
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outputs.load() < target)
      if (std::chrono::steady_clock::now() > limit) return false;
      else std::this_thread::yield();
    return true;
  }
};

TEST_F(ClapRulesTest, TheChainsWorkerStopsPluginsItRetiresOrShutsDownWith) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "retired");
    const KrevloClapStrictRecord before = strictRecord();
    auto slot = slotOf(strict("effect"));
    StrictChain rig({slot});
    ASSERT_TRUE(rig.pushAndWait(2));
    if (shutdown)
      rig.chain.reset();
    else
      rig.chain->setSlots({});
    const KrevloClapStrictRecord stopped = strictRecord();
    EXPECT_EQ(stopped.stops - before.stops, 1);
    EXPECT_EQ(stopped.stopsOffProcessThread, before.stopsOffProcessThread);
    // Destroyed here, on the main thread, already stopped.
    rig.chain.reset();
    rig.released.clear();
    slot.reset();
    EXPECT_EQ(strictRecord().destroys - before.destroys, 1);
    EXPECT_EQ(strictRecord().stops, stopped.stops);
  }
}

// The smooth plug-in's level as its saved state holds it; NaN without one.
double savedLevel(Plugin& p) {
  const std::vector<uint8_t> blob = p.getState();
  double level = NAN;
  if (blob.size() >= 4 + sizeof level) std::memcpy(&level, blob.data() + 4, sizeof level);
  return level;
}

TEST_F(ClapRulesTest, AnEditAfterTheAudioStopsReachesTheStateOfAPluginThatSmoothsIt) {
  struct Case {
    const char* name;
    bool waitForQuiet;  // edit once the chain has stopped the plug-in, else at once
  };
  const double want = 0.8f;
  for (const Case c : {Case{"edit as the audio stops", false}, Case{"edit once the chain is quiet", true}}) {
    SCOPED_TRACE(c.name);
    const KrevloClapStrictRecord before = strictRecord();
    auto slot = slotOf(strict("smooth"));
    Plugin& p = *slot->plugin;
    StrictChain rig({slot});
    ASSERT_TRUE(rig.pushAndWait(3));
    if (c.waitForQuiet) {
      ASSERT_TRUE(drainUntil([&] { return strictRecord().stops > before.stops; }));
    }
    p.setParam(0, static_cast<float>(want));
    // No further audio: once the quiet chain has stopped the plug-in, the main
    // thread flushes the edit, whenever it reached the plug-in.
    ASSERT_TRUE(drainUntil([&] {
      const KrevloClapStrictRecord r = strictRecord();
      return r.stops > before.stops && r.flushEvents > before.flushEvents;
    }));
    EXPECT_NEAR(savedLevel(p), want, 1e-9);
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.blocks - before.blocks, 3);
    EXPECT_EQ(after.stops - before.stops, 1);
    EXPECT_EQ(after.stopsOffProcessThread, before.stopsOffProcessThread);

    // The next block starts it again and carries on from the edit.
    ASSERT_TRUE(rig.pushAndWait(1));
    EXPECT_EQ(strictRecord().starts - after.starts, 1);
    EXPECT_NEAR(savedLevel(p), want, 1e-9);
    rig.chain.reset();
    rig.released.clear();
    slot.reset();
  }
}

// What the owner does for a "state" request: while blocks flow, it waits for
// the block that carries the edit and saves after it, stopping nothing; when
// none comes, the chain's worker stops the plug-in and the save flushes what
// it still owes. The state holds the edit made just before, whatever the
// audio did; a plug-in that glides toward an edit with the audio saves, while
// it flows, where the audio has taken it, as it would with no save.
TEST_F(ClapRulesTest, AStateSavedAtOnceAfterAnEditHoldsIt) {
  struct Case {
    const char* name;
    const char* kind;
    int blocksBefore;  // blocks streamed and taken back before the edit
    bool flowing;      // blocks keep coming while the edit and the save are made
  };
  const double start = 0.25, want = 0.8f;
  for (const Case c : {Case{"never started", "smooth", 0, false}, Case{"just stopped", "smooth", 4, false},
                       Case{"while flowing", "effect", 4, true}, Case{"gliding while flowing", "smooth", 4, true}}) {
    SCOPED_TRACE(c.name);
    auto slot = slotOf(strict(c.kind));
    Plugin& p = *slot->plugin;
    StrictChain rig({slot});
    if (c.blocksBefore) {
      ASSERT_TRUE(rig.pushAndWait(c.blocksBefore));
    }
    const KrevloClapStrictRecord before = strictRecord();
    std::atomic<bool> stop{false};
    std::thread stream;
    if (c.flowing)
      stream = std::thread([&] {
        while (!stop && rig.pushAndWait(1)) {
        }
      });
    p.setParam(0, static_cast<float>(want));
    if (c.flowing) {
      // The next block carries it.
      ASSERT_TRUE(drainUntil([&] { return !p.editsOwed(); }));
    }
    if (p.editsOwed()) rig.chain->quietNow();
    const double saved = savedLevel(p);
    const KrevloClapStrictRecord after = strictRecord();
    stop = true;
    if (stream.joinable()) stream.join();
    if (c.flowing) {
      EXPECT_EQ(after.stops, before.stops) << "nothing stopped while blocks flow";
      EXPECT_EQ(after.flushes, before.flushes);
    } else {
      EXPECT_EQ(after.stopsOffProcessThread, before.stopsOffProcessThread);
    }
    if (std::string(c.kind) == "smooth" && c.flowing) {
      // Somewhere on its way, however many blocks went by meanwhile.
      EXPECT_GT(saved, start);
      EXPECT_LE(saved, want + 1e-9);
    } else {
      EXPECT_NEAR(saved, want, 1e-9);
    }
    rig.chain.reset();
    rig.released.clear();
    slot.reset();
  }
}

TEST_F(ClapRulesTest, EditsReachAProcessingPluginByItsBlocksOrItsStopAndAnIdleOneFromMain) {
  struct Case {
    const char* name;
    int blocksBefore;  // blocks before the edits
    bool stopBefore;   // then stopped, as a quiet chain does
    bool blockAfter;   // a block after the edits
    bool stopAfter;    // then stopped
    int processEvents, mainFlushes;  // how the edits reached the plug-in before a save
    int saveFlushes;                 // what saving the state still had to flush
  };
  // Flushes come only from the main thread; a flush with events never comes
  // from the audio thread (the strict plug-in aborts on one).
  const double edited = 0.6f;
  const Case cases[] = {
      {"processing: the next block, the save stops nothing", 1, false, true, false, 1, 0, 0},
      {"processing, no block: the stop", 1, false, false, true, 0, 1, 0},
      {"processing, a block, the stop settles it", 1, false, true, true, 1, 1, 0},
      {"processing, nothing after: the save delivers it", 1, false, false, false, 0, 0, 1},
      {"never processed: the main thread", 0, false, false, false, 0, 1, 0},
      {"stopped: the main thread", 1, true, false, false, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = strict("effect");
    const int served = strictRecord().onMainThreadCalls;
    if (c.blocksBefore) runOnAudioThread(*p, c.blocksBefore);
    if (c.stopBefore) stopOnAudioThread(*p);
    // The blocks' own requests reach the main queue through the wakeup's
    // thread; served first, so that the edits' job is not still on its way.
    if (c.blocksBefore) {
      ASSERT_TRUE(drainUntil([&] { return strictRecord().onMainThreadCalls > served; }));
    }
    const KrevloClapStrictRecord before = strictRecord();
    // Two moves of one knob: the latest wins.
    p->setParam(0, 0.3f);
    p->setParam(0, static_cast<float>(edited));
    queue.drain();
    if (c.blockAfter) runOnAudioThread(*p, 1);
    if (c.stopAfter) {
      stopOnAudioThread(*p);
      // The stop's request for a flush comes through the wakeup's thread.
      ASSERT_TRUE(drainUntil([&] { return strictRecord().mainFlushes > before.mainFlushes; }));
    }
    queue.drain();
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.processEvents - before.processEvents, c.processEvents);
    EXPECT_EQ(after.flushEvents - before.flushEvents, c.mainFlushes);
    EXPECT_EQ(after.mainFlushes - before.mainFlushes, c.mainFlushes);
    // The state holds the edit, however far it had come.
    EXPECT_EQ(savedLevel(*p), edited);
    EXPECT_EQ(strictRecord().mainFlushes - after.mainFlushes, c.saveFlushes);
    EXPECT_EQ(strictRecord().flushes - after.flushes, c.saveFlushes);
  }
}

TEST_F(ClapRulesTest, AskedForAFlushWhileProcessingThePluginGetsItFromABlockOrItsStop) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "a block" : "the stop");
    auto p = strict("effect");
    runOnAudioThread(*p, 1);
    const clap_host_t* h = strictHost();
    auto params = static_cast<const clap_host_params_t*>(h->get_extension(h, CLAP_EXT_PARAMS));
    const KrevloClapStrictRecord before = strictRecord();
    params->request_flush(h);
    queue.drain();
    EXPECT_EQ(strictRecord().flushes, before.flushes);
    if (block) runOnAudioThread(*p, 1);
    stopOnAudioThread(*p);
    if (!block) {
      // The stop's request comes through the wakeup's thread.
      ASSERT_TRUE(drainUntil([&] { return strictRecord().flushes > before.flushes; }));
    }
    queue.drain();
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.blocks - before.blocks, block ? 1 : 0);
    // Without a block, the main thread answers it once the plug-in has stopped.
    EXPECT_EQ(after.flushes - before.flushes, block ? 0 : 1);
    EXPECT_EQ(after.mainFlushes - before.mainFlushes, block ? 0 : 1);
  }
}

TEST_F(ClapRulesTest, ABlockOrResetWhileTheMainThreadHoldsThePluginNeverWaits) {
  struct Case {
    const char* name;
    bool restart;  // else a flush of an edit made while no audio runs
  };
  for (const Case c : {Case{"inside a flush", false}, Case{"inside a restart", true}}) {
    SCOPED_TRACE(c.name);
    auto p = strict("effect");
    const clap_host_t* h = strictHost();
    const KrevloClapStrictProbe* probe = strictProbe();
    ASSERT_NE(probe, nullptr);
    const KrevloClapStrictRecord before = strictRecord();
    probe->armLatch();
    if (c.restart)
      h->request_restart(h);
    else
      p->setParam(0, 0.5f);
    // The block comes while the main thread's call waits inside the plug-in,
    // and only it releases that call: a block that waited would never return
    // before the latch gives up.
    bool took = true, untouched = false;
    std::thread audio([&] {
      if (!probe->waitLatched()) return;
      Block b{std::vector<float>(32), std::vector<float>(32)};
      for (int i = 0; i < 32; ++i) b.left[i] = 0.01f * (i + 1), b.right[i] = -0.01f * (i + 1);
      const Block sent = b;
      took = p->process(b.left.data(), b.right.data(), 32, Transport{});
      untouched = b.left == sent.left && b.right == sent.right;
      p->reset();
      probe->releaseLatch();
    });
    queue.drain();
    audio.join();
    EXPECT_FALSE(took);
    EXPECT_TRUE(untouched);
    const KrevloClapStrictRecord held = strictRecord();
    EXPECT_EQ(held.latchTimeouts, before.latchTimeouts);
    EXPECT_EQ(held.blocks, before.blocks);
    EXPECT_EQ(held.resets, before.resets);
    EXPECT_EQ(held.activates - before.activates, c.restart ? 1 : 0);
    EXPECT_EQ(held.mainFlushes - before.mainFlushes, c.restart ? 0 : 1);

    // The reset that could not enter comes with the next block, before it.
    runOnAudioThread(*p, 1);
    const KrevloClapStrictRecord after = strictRecord();
    EXPECT_EQ(after.resets - held.resets, 1);
    EXPECT_EQ(after.blocksAtLastReset, held.blocks);
    EXPECT_EQ(after.blocks - held.blocks, 1);
  }
}

}  // namespace
}  // namespace bridge::test
