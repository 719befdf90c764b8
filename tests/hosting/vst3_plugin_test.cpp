// The VST3 plug-in wrapper against our real, dlopen'ed test bundle: parameters
// and their way to the audio thread, timing, the meter, restarts, state blobs,
// the editor and teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "hosting/vst3_plugin.h"
#include "platform/vst3/vst3_controller.h"
#include "support/counting_new.h"
#include "support/fake_editor_windows.h"
#include "vst3_fixture.h"

namespace bridge {
namespace {

using namespace bridge::test;
using Steinberg::Vst::ParameterInfo;
using Steinberg::Vst::ProcessContext;

// Copies the changes the probe recorded for the last block, up to 100. lastChanges returns how
// many it wrote, and the vector is cut to that count. 100 is more than the 64 a block can carry,
// so no change is lost here.
std::vector<Vst3FxChange> changesOf(const Vst3FxProbe* p) {
  std::vector<Vst3FxChange> out(100);
  out.resize(static_cast<size_t>(p->lastChanges(out.data(), 100)));
  return out;
}

ProcessContext contextOf(const Vst3FxProbe* p) {
  ProcessContext c{};
  p->lastContext(&c);
  return c;
}

MATCHER_P3(Change, id, offset, value, "") {
  // Compares the value exactly as a double. Change(kFxGain, 0, 0.7f) therefore matches only the
  // float-precision value that setParam passed on. A double such as 0.6 matches an edit the
  // plug-in made through its own handler.
  return arg.id == static_cast<uint32_t>(id) && arg.offset == offset && arg.value == static_cast<double>(value);
}

TEST_F(Vst3Fixture, ListsOnlyVisibleWritableParameters) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  // Gain lists two parameters. Id 10 has default 0.5, shown as "1.00", so its displayed value is
  // twice the normalized one. Id 50 is a three-step Mode.
  const auto list = p->params();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0);
  EXPECT_EQ(list[0].id, "10");
  EXPECT_EQ(list[0].name, "Gain");
  EXPECT_EQ(list[0].unit, "x");
  EXPECT_FLOAT_EQ(list[0].value, 0.5f);
  EXPECT_EQ(list[0].text, "1.00");
  EXPECT_EQ(list[0].steps, 0);
  EXPECT_FLOAT_EQ(list[0].def, 0.5f);
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(list[1].id, "50");
  EXPECT_EQ(list[1].name, "Mode");
  EXPECT_EQ(list[1].text, "Soft");
  EXPECT_EQ(list[1].steps, 3);

  float v = -1.0f;
  std::string text = "unchanged";
  // -1 is below the list and 2 is one past its end. Both must leave the outputs untouched and must
  // never reach the controller.
  for (int bad : {-1, 2}) {
    EXPECT_FALSE(p->getParam(bad, v, text));
    p->setParam(bad, 0.9f);
  }
  EXPECT_EQ(v, -1.0f);
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(called("Gain.setParamNormalized 10 0.90"));

  // The last valid index still reads after the out-of-range probes above.
  ASSERT_TRUE(p->getParam(1, v, text));
  EXPECT_EQ(text, "Soft");

  // A refused info leaves a gap in the list, not in the table.
  probe()->refuseInfo(5);
  ASSERT_EQ(p->params().size(), 1u);
  EXPECT_TRUE(p->getParam(1, v, text));
}

TEST_F(Vst3Fixture, PendingEditsReachTheNextBlockLatestValueWinning) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  std::vector<int> changed;
  // Reports come from both sides: the host's setParam and the plug-in's own edits to a listed
  // parameter.
  p->paramChanged = [&](int i) { changed.push_back(i); };
  p->setParam(0, 0.2f);
  EXPECT_EQ(probe()->edit(kFxGain, 0.3), 0);  // the plug-in's own editor
  p->setParam(1, 1.0f);
  p->setParam(0, 0.7f);
  EXPECT_EQ(probe()->edit(kFxMeter, 0.25), 0);  // not listed: queued, not reported
  // setParam(0), the gain edit, setParam(1) and setParam(0) each report once. The meter edit is
  // not listed, so it is never reported.
  EXPECT_EQ(changed, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_TRUE(called("Gain.setParamNormalized 10 0.20"));

  // The block carries one change per id, at offset 0, holding the latest value. The plug-in's 0.3
  // is overtaken by setParam's 0.7. Ids keep the order in which they were first queued.
  Block b = run(*p, 64);
  EXPECT_THAT(changesOf(probe()),
              ::testing::ElementsAre(Change(kFxGain, 0, 0.7f), Change(kFxMode, 0, 1.0f), Change(kFxMeter, 0, 0.25)));
  // The input at index 9 is 0.1, and gain 0.7 plays as 2 × 0.7, so the output is 0.1 × 1.4 = 0.14.
  EXPECT_FLOAT_EQ(b.left[9], 0.1f * 2 * 0.7f);

  p->setParam(1, 0.5f);
  run(*p, 64);
  EXPECT_THAT(changesOf(probe()), ::testing::ElementsAre(Change(kFxMode, 0, 0.5f)))
      << "a block takes the list and leaves it empty";
}

// No lock is held while the observers run: they may set parameters again.
TEST_F(Vst3Fixture, ObserversMayCallBackIn) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  int seen = 0;
  // Only the first gain report calls back in. The nested setParam(1) reports index 1, which is not
  // counted.
  p->paramChanged = [&](int i) {
    if (i == 0 && seen++ == 0) p->setParam(1, 0.5f);
  };
  p->setParam(0, 0.4f);
  EXPECT_EQ(probe()->edit(kFxGain, 0.6), 0);
  p->setParam(0, std::nanf(""));  // not a value: ignored
  // The two counted gain reports are setParam(0.4) and the plug-in's edit to 0.6. The NaN makes no
  // report.
  EXPECT_EQ(seen, 2);
  run(*p, 16);
  // The gain is 0.6 as a double, from the plug-in's edit, which replaced setParam's 0.4. The mode
  // 0.5 set from inside the observer is queued too.
  EXPECT_THAT(changesOf(probe()), ::testing::ElementsAre(Change(kFxGain, 0, 0.6), Change(kFxMode, 0, 0.5f)));
}

TEST_F(Vst3Fixture, EditsBeyondOneBlocksRoomWaitForTheNext) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  // 70 distinct unlisted ids, 1000 to 1069. That is six more than the 64 a block can carry.
  for (uint32_t i = 0; i < 70; ++i) probe()->edit(1000 + i, i / 100.0);
  run(*p, 16);
  auto first = changesOf(probe());
  // The first block takes the oldest 64, ids 1000 to 1063, in the order they were edited.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().id, 1000u);
  EXPECT_EQ(first.back().id, 1063u);
  run(*p, 16);
  auto second = changesOf(probe());
  // The other six, from 1064, come with the very next block.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second.front().id, 1064u);
}

// More parameters edited than the plug-in has slots for: the listed ones keep
// theirs, every edit that found one arrives exactly once, and the rest are
// refused rather than pushing others out.
TEST_F(Vst3Fixture, EditsBeyondTheSlotTableKeepTheListedParameters) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  // Far more unlisted ids than the headroom, so the slot table must turn some away.
  constexpr uint32_t kOwn = Vst3Plugin::kEditHeadroom + 100;
  for (uint32_t i = 0; i < kOwn; ++i) probe()->edit(5000 + i, 0.5);
  // One listed edit is queued after all of them. It must still find its slot.
  p->setParam(0, 0.9f);
  std::set<uint32_t> own;
  int gainEdits = 0, ownEdits = 0;
  std::vector<Vst3FxChange> previous;
  for (int block = 0; block < 20; ++block) {
    run(*p, 16);
    auto changes = changesOf(probe());
    // A block with no changes leaves the last list in place.
    const bool same = changes.size() == previous.size() &&
                      std::equal(changes.begin(), changes.end(), previous.begin(), [](const auto& a, const auto& b) {
                        return a.id == b.id && a.value == b.value;
                      });
    // An unchanged list means the probe kept the previous block's record, so it is not counted a
    // second time.
    if (same) continue;
    for (const auto& c : changes) {
      if (c.id == kFxGain) {
        ++gainEdits;
        EXPECT_DOUBLE_EQ(c.value, 0.9f);
      } else {
        ++ownEdits;
        own.insert(c.id);
      }
    }
    previous = std::move(changes);
  }
  // The listed gain arrives once, with 0.9, despite the flood in front of it.
  EXPECT_EQ(gainEdits, 1);
  EXPECT_EQ(ownEdits, static_cast<int>(own.size())) << "an edit arrived twice";
  // At least kEditHeadroom unlisted ids got through. Some of the kOwn were refused. The lowest id
  // made it, so earlier edits are not pushed out by later ones.
  EXPECT_GE(own.size(), static_cast<size_t>(Vst3Plugin::kEditHeadroom));
  EXPECT_LT(own.size(), static_cast<size_t>(kOwn));
  EXPECT_EQ(*own.begin(), 5000u) << "the first ones claimed the slots";

  // Once the flood has drained, a listed edit travels alone again.
  p->setParam(1, 0.5f);
  run(*p, 16);
  EXPECT_THAT(changesOf(probe()), ::testing::ElementsAre(Change(kFxMode, 0, 0.5f)));
}

struct StreamEditCase {
  const char* name;
  int ownPerRound;     // unlisted ids 1000.. the plug-in edits itself each round
  bool fromOtherThread;  // the gain edits come through the handler on a thread of the plug-in's
};

// Names each case after its name field, for test output.
void PrintTo(const StreamEditCase& c, std::ostream* os) { *os << c.name; }

// Runs the streaming test once per StreamEditCase row.
class Vst3StreamEdit : public Vst3Fixture, public ::testing::WithParamInterface<StreamEditCase> {};

// Threads: a worker streams blocks while edits come in; once they stop, the
// latest gain is what the next blocks play.
TEST_P(Vst3StreamEdit, LatestValueReachesTheRunningStream) {
  // A worker thread streams blocks while gain edits come in. The edits come either through
  // setParam on this thread or through the plug-in's handler on a thread of its own.
  const StreamEditCase& c = GetParam();
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  const Vst3FxProbe* fx = probe();
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::atomic<float> lastOut{0.0f};
  std::thread worker([&] {
    std::vector<float> l(64), r(64);
    Transport t;
    while (!stop.load()) {
      std::fill(l.begin(), l.end(), 0.25f);
      std::fill(r.begin(), r.end(), 0.25f);
      // lastOut changes only when the block was taken. A refused block leaves the previous output
      // as the answer.
      if (p->process(l.data(), r.data(), 64, t)) lastOut.store(l[63]);
      blocks.fetch_add(1);
    }
  });
  auto edits = [&] {
    for (int round = 0; round < 200; ++round) {
      // Rounds 0 to 198 cycle through 0.0 to 0.9 in tenths. The last round sets 0.8, the value the
      // stream must settle on.
      const float v = round == 199 ? 0.8f : (round % 10) / 10.0f;
      if (c.fromOtherThread)
        fx->edit(kFxGain, v);
      else
        p->setParam(0, v);
      // With 70 unlisted edits a round, each round alone overflows one block's 64 changes. The
      // final gain must still arrive and win.
      for (int i = 0; i < c.ownPerRound; ++i) fx->edit(1000 + static_cast<uint32_t>(i), round / 200.0);
    }
  };
  if (c.fromOtherThread) {
    std::thread pluginThread(edits);
    pluginThread.join();
  } else {
    edits();
  }
  // Three more blocks carry whatever is left (at most 64 a block).
  const int after = blocks.load() + 3;
  // Caps the wait at ten seconds, so a stalled worker fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocks.load() < after && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop.store(true);
  worker.join();
  // Every sample is 0.25, and gain 0.8 plays as 1.6, so the last block gives 0.4.
  EXPECT_FLOAT_EQ(lastOut.load(), 0.25f * 2 * 0.8f);
}

// Listed sends only gain edits. BeyondOneBlock adds 70 unlisted edits a round.
// FromThePluginsThread also moves the gain edits onto a separate thread through the handler.
INSTANTIATE_TEST_SUITE_P(Table, Vst3StreamEdit,
                         ::testing::Values(StreamEditCase{"Listed", 0, false},
                                           StreamEditCase{"BeyondOneBlock", 70, false},
                                           StreamEditCase{"FromThePluginsThread", 70, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads: the main thread restarts the plug-in and stays inside its
// deactivation until the worker has tried a block and a reset there.
TEST_F(Vst3Fixture, BlocksAndResetsNeverWaitForTheMainThread) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  const Vst3FxProbe* fx = probe();
  // Normalized 1.0 is gain 2, so a taken block would double the 0.5 inputs.
  p->setParam(0, 1.0f);  // gain 2
  run(*p, 64);
  const int blocksBefore = fx->blocks();
  // With the hold set, the next restart stays inside the component's deactivation until
  // holdDeactivation(0) is called. The worker makes that call itself, so the main thread cannot
  // leave early.
  fx->holdDeactivation(1);
  // took starts true and untouched starts false, so a worker that never runs fails both checks.
  bool took = true, untouched = false, reached = false;
  std::chrono::steady_clock::duration spent{};
  std::thread worker([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fx->deactivationWaiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    reached = fx->deactivationWaiting() == 1;
    std::vector<float> l(64, 0.5f), r(64, 0.5f);
    const auto start = std::chrono::steady_clock::now();
    // process and reset are timed together. Both must return while the main thread is still parked
    // in the deactivation.
    took = p->process(l.data(), r.data(), 64, Transport{});
    p->reset();
    spent = std::chrono::steady_clock::now() - start;
    untouched = std::all_of(l.begin(), l.end(), [](float x) { return x == 0.5f; }) &&
                std::all_of(r.begin(), r.end(), [](float x) { return x == 0.5f; });
    fx->holdDeactivation(0);
  });
  // Clears the log, so the check after the worker sees the restart's own calls only once they have
  // been cleared again.
  clearCalls();
  EXPECT_EQ(fx->restart(Steinberg::Vst::kLatencyChanged), 0);  // inside until the worker lets go
  worker.join();
  ASSERT_TRUE(reached) << "the restart never reached the deactivation";
  EXPECT_FALSE(took);
  EXPECT_TRUE(untouched) << "a block not taken keeps its input";
  EXPECT_LT(spent, std::chrono::seconds(5)) << "the worker waited for the main thread";
  // No block reached the component while it was deactivated.
  EXPECT_EQ(fx->blocks(), blocksBefore);

  // Done: blocks are taken again, and the reset that was owed comes first.
  clearCalls();
  std::vector<float> l(64, 0.5f), r(64, 0.5f);
  // 0.5 doubled by gain 2 gives 1.0 at index 0.
  EXPECT_TRUE(p->process(l.data(), r.data(), 64, Transport{}));
  EXPECT_FLOAT_EQ(l[0], 1.0f);
  // Continuous time starting again from 0, together with a setProcessing 0 then 1 pair in the log,
  // shows the reset refused during the restart was carried out before this block.
  EXPECT_EQ(contextOf(fx).continousTimeSamples, 0) << "the owed reset was not done";
  EXPECT_EQ(calls(), (std::vector<std::string>{"Gain.setProcessing 0", "Gain.setProcessing 1"}));
}

TEST_F(Vst3Fixture, ProcessAllocatesNothing) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  std::vector<float> left(512, 0.5f), right(512, 0.5f);
  Transport t;
  // Playing with an advancing timeline exercises the musical-time fields too, not only the
  // samples.
  t.playing = true;
  for (int round = 0; round < 3; ++round) {
    // Each round queues a gain change (0, then 0.1, then 0.2) and a mode change. The edit hand-off
    // is counted along with the block.
    p->setParam(0, 0.1f * round);
    p->setParam(1, 0.5f);
    float meter = 0;
    // threadAllocations counts the calling thread's allocations. Work on other threads does not
    // affect the comparison.
    const uint64_t before = threadAllocations();
    p->process(left.data(), right.data(), 512, t);
    p->gainReduction(meter);
    EXPECT_EQ(threadAllocations(), before) << "round " << round;
    t.timelineSample += 512;
  }
}

TEST_F(Vst3Fixture, MeterIsTheLastReportedPoint) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  float v = -1.0f;
  // The meter answers before any block has run.
  ASSERT_TRUE(p->gainReduction(v));
  EXPECT_FLOAT_EQ(v, 0.125f) << "the controller's value before any report";
  p->setParam(0, 0.3f);
  run(*p, 64);
  ASSERT_TRUE(p->gainReduction(v));
  // The meter follows 1 minus normalized gain, so gain 0.3 gives 0.7 after one block.
  EXPECT_FLOAT_EQ(v, 0.7f);
  // From here the probe's component reports its own meter output, 0.25, which replaces the derived
  // value.
  probe()->setMeterOutput(0.25);
  run(*p, 64);
  ASSERT_TRUE(p->gainReduction(v));
  EXPECT_FLOAT_EQ(v, 0.25f);
  EXPECT_FLOAT_EQ(p->toDb(0.25f), -6.0f) << "text -6.0 read with the units dB";

  auto delay = make(Vst3FxKind::Delay);
  ASSERT_TRUE(delay);
  // Delay has no meter parameter. gainReduction returns false, and toDb has nothing to read its
  // text from, so it returns NaN.
  EXPECT_FALSE(delay->gainReduction(v));
  EXPECT_TRUE(std::isnan(delay->toDb(0.5f)));
}

struct RestartCase {
  const char* name;
  int32_t flags;
  int latencyCalls;
  std::vector<int> paramCalls;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Vst3Restart : public Vst3Fixture, public ::testing::WithParamInterface<RestartCase> {};

// Each row restarts the component with the given flags and counts the latency and parameter
// reports that follow.
TEST_P(Vst3Restart, ReportsWhatTheFlagsSay) {
  const RestartCase& c = GetParam();
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  int latency = 0;
  std::vector<int> changed;
  // Each latency report adds one, so a row expecting 1 proves the report was not repeated.
  p->latencyChanged = [&] { ++latency; };
  p->paramChanged = [&](int i) { changed.push_back(i); };
  EXPECT_EQ(probe()->restart(c.flags), 0);
  EXPECT_EQ(latency, c.latencyCalls);
  EXPECT_EQ(changed, c.paramCalls);
}

using namespace Steinberg::Vst;
// Values and titles changes each report both listed indexes, 0 then 1. Latency reports once. The
// other flags report nothing, alone or combined.
INSTANTIATE_TEST_SUITE_P(
    Flags, Vst3Restart,
    ::testing::Values(RestartCase{"Latency", kLatencyChanged, 1, {}},
                      RestartCase{"Values", kParamValuesChanged, 0, {0, 1}},
                      RestartCase{"Titles", kParamTitlesChanged, 0, {0, 1}},
                      RestartCase{"LatencyAndValues", kLatencyChanged | kParamValuesChanged, 1, {0, 1}},
                      RestartCase{"Others", kReloadComponent | kIoChanged | kRoutingInfoChanged | kKeyswitchChanged,
                                  0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vst3Fixture, RebuiltTableFollowsTheControllerAndKeepsTheMeter) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  std::vector<int> changed;
  p->paramChanged = [&](int i) { changed.push_back(i); };
  // Renames gain, hides Mode, and makes the meter automatable. After the rebuild the list is the
  // renamed gain followed by the meter under its own name.
  probe()->setTitle(kFxGain, u"Level");
  probe()->setFlags(kFxMode, ParameterInfo::kIsHidden);
  probe()->setFlags(kFxMeter, ParameterInfo::kCanAutomate);  // now listed, still the meter
  probe()->restart(kParamTitlesChanged);
  const auto list = p->params();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Level");
  EXPECT_EQ(list[1].name, "Gain Reduction");
  // The rebuild reports each listed index once.
  EXPECT_EQ(changed, (std::vector<int>{0, 1}));
  float v = 0;
  EXPECT_TRUE(p->gainReduction(v));
  run(*p, 32);
  EXPECT_TRUE(p->gainReduction(v));
  // The meter is still found after the table was rebuilt, although it now sits at list index 1.
  EXPECT_FLOAT_EQ(v, 0.5f);  // 1 - gain 0.5
}

TEST_F(Vst3Fixture, LatencyChangeIsReportedFromInsideSetParam) {
  auto p = make(Vst3FxKind::LatencyShift);
  ASSERT_TRUE(p);
  std::vector<int> seen;  // latencySamples() as each report finds it
  // Each report reads latencySamples() from inside the callback. The recorded values prove the new
  // latency is already in place when the report fires.
  p->latencyChanged = [&] { seen.push_back(p->latencySamples()); };
  EXPECT_EQ(p->latencySamples(), 0);
  p->setParam(0, 1.0f);
  // Setting the same value again changes no latency, so nothing is reported.
  p->setParam(0, 1.0f);  // no change, no report
  p->setParam(0, 0.0f);
  // 1.0 moves the latency to 128, and 0.0 moves it back to 0: exactly two reports.
  EXPECT_EQ(seen, (std::vector<int>{128, 0}));
}

// Threads: the plug-in's own thread restarts and edits while the main thread
// reads and sets parameters and the audio thread processes.
TEST_F(Vst3Fixture, TableRebuildOnThePluginsThreadRacesNoReader) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  const Vst3FxProbe* fx = probe();
  std::atomic<int> reports{0};
  p->paramChanged = [&](int) { reports.fetch_add(1); };
  std::atomic<bool> stop{false};
  // 300 restarts alternate between titles and values, each followed by a gain edit, while this
  // thread reads and writes and a third thread processes.
  std::thread pluginThread([&] {
    for (int i = 0; i < 300; ++i) {
      fx->restart(i % 2 ? kParamTitlesChanged : kParamValuesChanged);
      fx->edit(kFxGain, (i % 10) / 10.0);
    }
  });
  std::thread audio([&] {
    std::vector<float> l(64, 0.1f), r(64, 0.1f);
    Transport t;
    float meter;
    while (!stop.load()) {
      p->process(l.data(), r.data(), 64, t);
      p->gainReduction(meter);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto list = p->params();
    float v;
    std::string text;
    p->getParam(i % 2, v, text);
    p->setParam(i % 2, 0.25f);
    // Whatever state the rebuild is in, a reader sees the full list of two.
    EXPECT_EQ(list.size(), 2u);
  }
  pluginThread.join();
  stop.store(true);
  audio.join();
  // Each of the 300 restarts reports both listed indexes, so at least 600 reports. The gain edits
  // and setParam calls only add to that count.
  EXPECT_GE(reports.load(), 300 * 2);
}

struct ContextCase {
  const char* name;
  Transport transport;
  uint32_t state;
  int64_t samples;
  double music;
  double bar;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

// Builds a transport. The sample rate defaults to 48000, which the musical positions in the table
// below rely on.
Transport transport(double timeline, double tempo, int num, int den, bool playing = false, bool looping = false,
                    double rate = 48000.0) {
  Transport t;
  t.timelineSample = timeline;
  t.tempo = tempo;
  t.timeSigNumerator = num;
  t.timeSigDenominator = den;
  t.playing = playing;
  t.looping = looping;
  t.sampleRate = rate;
  return t;
}

class Vst3Context : public Vst3Fixture, public ::testing::WithParamInterface<ContextCase> {};

// The state bits every row expects. The playing row adds 2, and the playing-and-looping row adds 2
// and 4.
constexpr uint32_t kBase = 0x22E00;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_P(Vst3Context, FromTheTransport) {
  const ContextCase& c = GetParam();
  // The plug-in is created at 44100 while the transports say 48000. ctx.sampleRate keeps the
  // creation rate, but the musical positions follow the transport's rate.
  auto p = make(Vst3FxKind::Gain, 44100.0);
  ASSERT_TRUE(p);
  run(*p, 16, c.transport);
  const ProcessContext ctx = contextOf(probe());
  EXPECT_EQ(ctx.state, c.state);
  EXPECT_EQ(ctx.sampleRate, 44100.0) << "the creation rate";
  EXPECT_EQ(ctx.projectTimeSamples, c.samples);
  EXPECT_DOUBLE_EQ(ctx.projectTimeMusic, c.music);
  EXPECT_DOUBLE_EQ(ctx.barPositionMusic, c.bar);
  // This is the first block since creation, so continuous time is still 0. The fields the
  // transport does not supply stay 0.
  EXPECT_EQ(ctx.continousTimeSamples, 0);
  EXPECT_EQ(ctx.tempo, c.transport.tempo);
  EXPECT_EQ(ctx.timeSigNumerator, c.transport.timeSigNumerator);
  EXPECT_EQ(ctx.timeSigDenominator, c.transport.timeSigDenominator);
  EXPECT_EQ(ctx.systemTime, 0);
  EXPECT_EQ(ctx.cycleStartMusic, 0.0);
  EXPECT_EQ(ctx.cycleEndMusic, 0.0);
  EXPECT_EQ(ctx.samplesToNextClock, 0);
}

// Musical time is timeline / rate × tempo / 60 quarters. For example, 96000 / 48000 × 2 = 4.0. The
// bar start is rounded down to a whole bar of num × 4 / den quarters: 3 for 6/8, 4 for 4/4, 16 for
// 4/1 and, per the table, for a zero denominator. Negative -2.0 floors to -4. Fraction truncates
// the samples to 1000 while keeping 1.0009. Non-finite timelines give zeros. Huge values clamp the
// samples to the int64 range. A zero tempo or rate zeroes the music.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3Context,
    ::testing::Values(
        ContextCase{"SixEight", transport(96000, 120, 6, 8), kBase, 96000, 4.0, 3.0},
        ContextCase{"PlayingLooping", transport(96000, 120, 4, 4, true, true), kBase | 2 | 4, 96000, 4.0, 4.0},
        ContextCase{"Playing", transport(0, 120, 4, 4, true), kBase | 2, 0, 0.0, 0.0},
        ContextCase{"DenominatorOne", transport(480000, 120, 4, 1), kBase, 480000, 20.0, 16.0},
        ContextCase{"DenominatorZero", transport(480000, 120, 4, 0), kBase, 480000, 20.0, 16.0},
        ContextCase{"Fraction", transport(1000.9, 60, 4, 4, false, false, 1000.0), kBase, 1000, 1.0009, 0.0},
        ContextCase{"Negative", transport(-48000, 120, 4, 4), kBase, -48000, -2.0, -4.0},
        ContextCase{"NoBars", transport(96000, 120, 0, 4), kBase, 96000, 4.0, 0.0},
        ContextCase{"NaN", transport(std::nan(""), 120, 4, 4), kBase, 0, 0.0, 0.0},
        ContextCase{"Infinite", transport(kInf, 120, 4, 4), kBase, 0, 0.0, 0.0},
        ContextCase{"MinusInfinite", transport(-kInf, 120, 4, 4), kBase, 0, 0.0, 0.0},
        ContextCase{"Huge", transport(1e30, 120, 4, 4), kBase, INT64_MAX, 1e30 / 48000 * 2, 1e30 / 48000 * 2},
        ContextCase{"HugeNegative", transport(-1e30, 0, 4, 4), kBase, INT64_MIN, 0.0, 0.0},
        ContextCase{"NoRate", transport(96000, 120, 4, 4, false, false, 0.0), kBase, 96000, 0.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vst3Fixture, ContinuousTimeCountsFramesUntilReset) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  run(*p, 64);
  run(*p, 32);
  run(*p, 8);
  // Continuous time counts the frames before the block: 64 + 32 = 96 when the 8-frame block
  // starts.
  EXPECT_EQ(contextOf(probe()).continousTimeSamples, 96);
  clearCalls();
  p->reset();
  // A reset stops and restarts processing on the component, and the count starts from 0 again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Gain.setProcessing 0", "Gain.setProcessing 1"}));
  run(*p, 8);
  EXPECT_EQ(contextOf(probe()).continousTimeSamples, 0);
}

TEST_F(Vst3Fixture, BlocksThatCannotBeProcessedPassDry) {
  // The plug-in is created with a maximum block of 256 frames.
  auto p = make(Vst3FxKind::Gain, 48000.0, 256);
  ASSERT_TRUE(p);
  p->setParam(0, 1.0f);  // gain 2
  // Zero frames and one over the maximum are both passed back unprocessed.
  for (int frames : {0, 257}) {
    std::vector<float> l(300, 0.5f), r(300, 0.5f);
    p->process(l.data(), r.data(), frames, Transport{});
    EXPECT_EQ(l[0], 0.5f) << frames;
  }
  EXPECT_EQ(probe()->blocks(), 0) << "the plug-in never saw them";
  // A full 256-frame block is taken. The last input is 2.56, doubled by gain 2 to 5.12.
  EXPECT_FLOAT_EQ(run(*p, 256).left[255], 2 * 2.56f);

  auto failing = make(Vst3FxKind::FailProcess);
  ASSERT_TRUE(failing);
  Block b = run(*failing, 32);
  // The input ramp is 0.01 × (i + 1) on the left and its negative on the right. Index 3 keeps 0.04
  // and -0.04 when the component refuses the block.
  EXPECT_FLOAT_EQ(b.left[3], 0.04f) << "a refused block keeps its input";
  EXPECT_FLOAT_EQ(b.right[3], -0.04f);
}

TEST_F(Vst3Fixture, LatencyAndTail) {
  auto gain = make(Vst3FxKind::Gain);
  auto delay = make(Vst3FxKind::Delay, 96000.0);
  ASSERT_TRUE(gain && delay);
  EXPECT_EQ(gain->latencySamples(), 0);
  EXPECT_DOUBLE_EQ(gain->tailSeconds(), 1.0);  // 48000 samples at 48000 Hz
  // Delay reports 64 samples of latency. The test checks the tail in seconds, whatever the
  // creation rate.
  EXPECT_EQ(delay->latencySamples(), 64);
  EXPECT_DOUBLE_EQ(delay->tailSeconds(), 10.0) << "an infinite tail";
  Block b = run(*delay, 100);
  // The output is the input shifted by 64. Index 63 is still silent, index 64 carries the first
  // input sample, 0.01, and right[65] carries right[1], -0.02.
  EXPECT_FLOAT_EQ(b.left[63], 0.0f);
  EXPECT_FLOAT_EQ(b.left[64], 0.01f);
  EXPECT_FLOAT_EQ(b.right[65], -0.02f);
}

TEST_F(Vst3Fixture, SeparateControllerIsJoinedByHostMadeMessages) {
  auto p = make(Vst3FxKind::Delay);
  ASSERT_TRUE(p);
  const std::vector<std::string> wanted = {
      "Factory.setHostContext set",
      "Delay.initialize",
      "DelayController.initialize",
      "Delay.connect",
      "DelayController.notify ready latency=64 level=0.50 from=Delay blob=3 missing=no",
      "DelayController.connect",
      // the text is cut to the receiver's buffer of 8 units
      "Delay.notify ready latency=64 level=0.50 from=DelayCo blob=3 missing=no",
      "DelayController.setComponentState 1.00",
      "DelayController.setComponentHandler set",
  };
  // Only the listed lines are kept, so other calls may be interleaved, but these must come in
  // exactly this order.
  std::vector<std::string> seen;
  for (const auto& line : calls())
    if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) seen.push_back(line);
  EXPECT_EQ(seen, wanted);
  const auto list = p->params();
  // The list comes from the separate controller, which has one parameter.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Level");
}

// Lengths that 32-bit arithmetic would wrap.
std::vector<uint8_t> blob(uint32_t n1, const std::string& component, uint32_t n2, const std::string& controller) {
  // The layout is the four magic bytes, the component length as four little-endian bytes, the
  // component bytes, then the controller length and bytes in the same way.
  std::vector<uint8_t> b = {'Q', 'L', 'V', '3'};
  auto le = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(n1);
  b.insert(b.end(), component.begin(), component.end());
  le(n2);
  b.insert(b.end(), controller.begin(), controller.end());
  return b;
}

std::string gainState(double v) {
  // Makes 12 bytes: the four tag bytes plus the double's raw 8 bytes in host order, which is what
  // the test component's setState accepts.
  std::string s = "GAIN";
  s.append(reinterpret_cast<const char*>(&v), 8);
  return s;
}

struct BlobCase {
  const char* name;
  Vst3FxKind kind;
  std::vector<uint8_t> bytes;
  bool accepted;
  const char* componentCall;  // what the component's setState logged; null: not called
};

void PrintTo(const BlobCase& c, std::ostream* os) { *os << c.name; }

class Vst3Blob : public Vst3Fixture, public ::testing::WithParamInterface<BlobCase> {};

TEST_P(Vst3Blob, IsCheckedBeforeTheComponentSeesIt) {
  const BlobCase& c = GetParam();
  auto p = make(c.kind);
  ASSERT_TRUE(p);
  clearCalls();
  // Clears the log first, so only this setState's calls are checked.
  EXPECT_EQ(p->setState(c.bytes), c.accepted);
  const std::string name = c.kind == Vst3FxKind::Gain ? "Gain" : "Delay";
  if (c.componentCall) {
    EXPECT_TRUE(called(name + ".setState " + c.componentCall));
  } else {
    // rfind(..., 0) == 0 means the line starts with the name, so any logged setState call by the
    // component fails here.
    for (const auto& line : calls()) EXPECT_NE(line.rfind(name + ".setState", 0), 0u) << line;
  }
}

std::vector<uint8_t> withTail(std::vector<uint8_t> b) {
  // Appends three bytes past the controller's part.
  b.insert(b.end(), {'x', 'y', 'z'});
  return b;
}

// Short has 11 bytes, one less than magic plus two lengths. ComponentPastEnd claims 13 of 12
// bytes. The wrap cases have lengths whose 32-bit sum with the offset would wrap to a small
// in-range number. ControllerPastEnd claims 5 of 4 bytes. All of these are refused before the
// component is called. The last three reach the component, which decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3Blob,
    ::testing::Values(
        BlobCase{"Short", Vst3FxKind::Gain, {'Q', 'L', 'V', '3', 0, 0, 0, 0, 0, 0, 0}, false, nullptr},
        BlobCase{"BadMagic", Vst3FxKind::Gain, {'Q', 'L', 'V', '4', 0, 0, 0, 0, 0, 0, 0, 0}, false, nullptr},
        BlobCase{"ComponentPastEnd", Vst3FxKind::Gain, blob(13, gainState(0.3), 0, ""), false, nullptr},
        BlobCase{"ComponentLengthWraps", Vst3FxKind::Gain, blob(0xFFFFFFFCu, "", 0, ""), false, nullptr},
        BlobCase{"ControllerPastEnd", Vst3FxKind::Gain, blob(12, gainState(0.3), 5, "abcd"), false, nullptr},
        BlobCase{"ControllerLengthWraps", Vst3FxKind::Gain, blob(12, gainState(0.3), 0xFFFFFFF8u, "abcd"), false,
                 nullptr},
        BlobCase{"ExactFit", Vst3FxKind::Gain, blob(12, gainState(0.3), 0, ""), true, "0.30"},
        BlobCase{"ExtraBytesIgnored", Vst3FxKind::Gain, withTail(blob(12, gainState(0.4), 0, "")), true, "0.40"},
        BlobCase{"RefusedByTheComponent", Vst3FxKind::Gain, blob(4, "JUNK", 0, ""), false, "refused"},
        BlobCase{"EmptyRefused", Vst3FxKind::Gain, blob(0, "", 0, ""), false, "refused"},
        BlobCase{"EmptyAccepted", Vst3FxKind::Delay, blob(0, "", 0, ""), true, "empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vst3Fixture, StateRoundTripsThroughBothHalves) {
  auto gain = make(Vst3FxKind::Gain);
  ASSERT_TRUE(gain);
  gain->setParam(0, 0.3f);
  run(*gain, 8);
  const auto single = gain->getState();
  // 24 bytes: magic, a length of 12, the 12-byte gain state, and a controller length of 0.
  ASSERT_EQ(single.size(), 4u + 4u + 12u + 4u);
  EXPECT_EQ(std::memcmp(single.data(), "QLV3\x0c\0\0\0GAIN", 12), 0);
  EXPECT_EQ(std::vector<uint8_t>(single.end() - 4, single.end()), std::vector<uint8_t>(4, 0))
      << "a single object has no controller state";
  auto other = make(Vst3FxKind::Gain);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->setState(single));
  // The restored gain 0.3 plays as 0.6, so input 0.05 at index 4 becomes 0.03.
  EXPECT_FLOAT_EQ(run(*other, 8).left[4], 0.05f * 0.6f);

  auto a = make(Vst3FxKind::Delay);
  ASSERT_TRUE(a);
  a->setParam(0, 0.5f);
  run(*a, 8);
  const auto two = a->getState();
  auto b = make(Vst3FxKind::Delay);
  ASSERT_TRUE(b);
  clearCalls();
  ASSERT_TRUE(b->setState(two));
  // Both halves are applied in order: the component's state, then the same state handed to the
  // controller, then the controller's own state.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Delay.setState 0.50", "DelayController.setComponentState 0.50",
                                               "DelayController.setState 1"}));
  float v = 0;
  std::string text;
  ASSERT_TRUE(b->getParam(0, v, text));
  // The controller reports the restored value, not its default.
  EXPECT_FLOAT_EQ(v, 0.5f);
}

TEST_F(Vst3Fixture, TeardownUndoesEverythingInOrder) {
  auto p = make(Vst3FxKind::Delay);
  ASSERT_TRUE(p);
  run(*p, 16);
  clearCalls();
  p.reset();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "Delay.setProcessing 0",
                         "Delay.setActive 0",
                         "DelayController.setComponentHandler null",
                         "Delay.disconnect",
                         "DelayController.disconnect",
                         "DelayController.terminate",
                         "Delay.terminate",
                         "DelayController.free",
                         "Delay.free",
                     }));
  // live() of 0 means every object the bundle created has been freed.
  EXPECT_EQ(probe()->live(), 0);
}

TEST_F(Vst3Fixture, EditorNeedsWindowsAndAView) {
  auto gain = make(Vst3FxKind::Gain);
  auto delay = make(Vst3FxKind::Delay);
  ASSERT_TRUE(gain && delay);
  // Without windows the component is not even asked for a view.
  EXPECT_FALSE(gain->hasEditor()) << "no windows installed";
  EXPECT_FALSE(called("Gain.createView"));
  FakeEditorWindows windows;
  clearCalls();
  EXPECT_TRUE(gain->hasEditor());
  EXPECT_TRUE(gain->hasEditor());
  // Two calls ask for a view once. It is freed at once and the answer is remembered.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Gain.createView", "View.free"})) << "asked once, released at once";
  // Delay offers no view, so it has no editor even with windows installed.
  EXPECT_FALSE(delay->hasEditor());
}

TEST_F(Vst3Fixture, EditorOpensFocusesAndCloses) {
  auto p = make(Vst3FxKind::Gain);
  ASSERT_TRUE(p);
  FakeEditorWindows windows;
  int closed = 0;
  p->editorClosed = [&] { ++closed; };
  const int alone = probe()->live();

  // The window takes the caller's title. The view is attached to the new window's handle as an X11
  // embed window.
  p->openEditor("Track 1 - Fx Gain");
  ASSERT_EQ(windows.opened(), 1u);
  EXPECT_EQ(windows.last()->title, "Track 1 - Fx Gain");
  EXPECT_EQ(windows.last()->width, 320);
  EXPECT_TRUE(called("View.attached " + std::to_string(windows.last()->parent) + " X11EmbedWindowID"));
  // With a window already open, a second open focuses it rather than opening another.
  p->openEditor("again");
  EXPECT_EQ(windows.opened(), 1u);
  EXPECT_EQ(windows.last()->focusCalls, 1);

  clearCalls();
  p->closeEditor();
  EXPECT_TRUE(windows.last()->closedByCaller);
  EXPECT_EQ(calls(), (std::vector<std::string>{"View.removed", "View.free"}));
  EXPECT_EQ(closed, 0) << "the caller's close is not reported";
  p->closeEditor();  // nothing open: nothing happens

  p->openEditor("T");
  ASSERT_EQ(windows.opened(), 2u);
  // Closing the window from the user's side fires editorClosed and releases the view.
  windows.userClose(windows.lastHandle());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(probe()->live(), alone) << "the view is released";

  // When the window cannot open, no window is counted and no view stays alive.
  windows.failOpen = true;
  p->openEditor("T");
  EXPECT_EQ(windows.opened(), 2u);
  EXPECT_EQ(probe()->live(), alone);
  windows.failOpen = false;

  p->openEditor("T");
  ASSERT_EQ(windows.openNow(), 1u);
  clearCalls();
  // Destroying the plug-in with its editor open removes and frees the view before processing
  // stops. editorClosed is not fired.
  p.reset();
  EXPECT_TRUE(windows.last()->closedByCaller) << "destroying the plug-in closes its window first";
  EXPECT_EQ(closed, 1);
  const auto log = calls();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "View.removed");
  EXPECT_EQ(log[1], "View.free");
  EXPECT_EQ(log[2], "Gain.setProcessing 0");
  EXPECT_EQ(probe()->live(), 0);
}

}  // namespace
}  // namespace bridge
