// The CLAP plug-in wrapper against our real test plug-ins: parameters, events,
// transport, audio ports, state, latency, the editor calls and the order of
// destruction, each as the plug-in itself saw it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "clap_fixture.h"
#include "support/fake_editor_windows.h"

namespace bridge::test {
namespace {

// Fixed-point factor of CLAP beat and second positions, 2^31: a song position of 2 seconds is 2 *
// F, and 2.25 beats is 9 * F / 4.
constexpr int64_t F = int64_t{1} << 31;

using ClapPluginTest = ClapFixture;

TEST_F(ClapPluginTest, ListsVisibleParametersWithFlagsAndTexts) {
  auto p = make("params");
  const std::vector<ParamInfo> list = p->params();
  ASSERT_EQ(list.size(), 5u);  // hidden, bypass, read-only and refused ones are left out
  struct Want {
    const char* id;
    const char* name;
    float value;
    std::string text;
    int steps;
    float def;
  };
  // Expected rows in list order; value and def are normalized, text is the plug-in's own or a
  // fallback when it gives none, and steps is the plug-in's step count.
  const Want want[] = {
      {"1", "Mode", 0.5f, "Mode 2", 5, 0.5f},
      {"6", "Fixed", 0.0f, "1.000", 1, -1.0f},        // max == min
      {"7", "Plain", 0.61725f, "1.23e+03", 0, 0.61725f},  // no text from the plug-in
      {"8", "Long", 0.5f, std::string(255, 'x'), 0, 0.5f},  // a text without NUL
      {"9", "Echo", 0.0f, "0.000", 0, 0.0f},
  };
  // params() counts only the visible entries, so each entry's index is its place in this list.
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, static_cast<int>(i));
    EXPECT_EQ(list[i].id, want[i].id);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].unit, "");
    EXPECT_FLOAT_EQ(list[i].value, want[i].value) << want[i].name;
    EXPECT_EQ(list[i].text, want[i].text) << want[i].name;
    EXPECT_EQ(list[i].steps, want[i].steps) << want[i].name;
    EXPECT_FLOAT_EQ(list[i].def, want[i].def) << want[i].name;
  }

  // Sentinel values: a failed getParam must leave both outputs as they were.
  float value = 7.0f;
  std::string text = "kept";
  EXPECT_FALSE(p->getParam(-1, value, text));
  // 5 is one past the last visible index.
  EXPECT_FALSE(p->getParam(5, value, text));
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(text, "kept");

  // The first read-only "Gain Reduction" is the meter; the "GR" after it is not.
  float reading = 0.0f;
  ASSERT_TRUE(p->gainReduction(reading));
  EXPECT_FLOAT_EQ(reading, -1.5f);
  // For this plug-in's meter, toDb returns its input unchanged.
  EXPECT_FLOAT_EQ(p->toDb(-3.0f), -3.0f);
}

TEST_F(ClapPluginTest, WithoutMeterGainReductionIsAbsentAndValuesPassThrough) {
  auto p = make("state");
  float reading = 1.0f;
  // With no meter parameter gainReduction fails, and toDb returns its input as given.
  EXPECT_FALSE(p->gainReduction(reading));
  EXPECT_FLOAT_EQ(p->toDb(0.3f), 0.3f);
}

TEST_F(ClapPluginTest, SetParamRoundsSteppedValuesAndQueuesThemForTheNextBlock) {
  auto p = make("params");
  std::vector<int> changed;
  // paramChanged fires inside setParam, on the caller's thread, once per accepted edit.
  p->paramChanged = [&](int i) { changed.push_back(i); };
  struct Case {
    int index;
    float normalized;
    double plain;
    float readBack;
  };
  // Mode has 5 steps over plain values 0..4, so plain is 4n rounded to nearest with halves away
  // from zero, and the read-back is plain / 4: 0.3 gives 1.2, then 1, then 0.25.
  const Case cases[] = {
      {0, 0.3f, 1.0, 0.25f},    // 1.2 rounds down
      {0, 0.625f, 3.0, 0.75f},  // 2.5 rounds away from zero
      {0, 0.375f, 2.0, 0.5f},   // 1.5 likewise
      {0, 0.124f, 0.0, 0.0f},
      {0, 1.0f, 4.0, 1.0f},
      {2, 0.5f, 1000.0, 0.5f},  // continuous: not rounded
  };
  for (const Case& c : cases) {
    changed.clear();
    p->setParam(c.index, c.normalized);
    EXPECT_EQ(changed, std::vector<int>{c.index});
    float value = -1.0f;
    std::string text;
    ASSERT_TRUE(p->getParam(c.index, value, text));
    EXPECT_FLOAT_EQ(value, c.readBack) << c.normalized;
    // The edit waits for the next block, which gets exactly one value event holding the plain
    // value.
    run(*p, 16);
    const KrevloClapFxRecord r = record();
    ASSERT_EQ(r.lastBlockEvents, 1u);
    EXPECT_EQ(r.events[0].value, c.plain) << c.normalized;
  }
  // Out-of-range indices and a NaN value are refused: no callback, and nothing is queued for the
  // block.
  changed.clear();
  p->setParam(-1, 0.5f);
  p->setParam(5, 0.5f);
  p->setParam(0, NAN);
  EXPECT_TRUE(changed.empty());
  run(*p, 16);
  EXPECT_EQ(record().lastBlockEvents, 0u);
}

// Edits made before a block reach it once each, at time 0, laid out as value
// events; their order among different parameters is no promise.
TEST_F(ClapPluginTest, ParameterEventsArriveOnceWithTheirLayout) {
  auto p = make("params");
  p->setParam(0, 0.25f);  // Mode 1
  p->setParam(2, 0.5f);   // Plain 1000
  p->setParam(4, 0.75f);  // Echo 0.75
  run(*p, 32);
  KrevloClapFxRecord r = record();
  ASSERT_EQ(r.lastBlockEvents, 3u);
  // CLAP ids of Mode, Plain and Echo, with their values in plain units rather than normalized.
  const clap_id ids[] = {1, 7, 9};
  const double values[] = {1.0, 1000.0, 0.75};
  for (int i = 0; i < 3; ++i) {
    const clap_event_param_value_t& e = r.events[i];
    // 56 is sizeof(clap_event_param_value_t); the fields with no target are -1, CLAP's wildcard
    // for any note, port, channel or key.
    EXPECT_EQ(e.header.size, 56u);
    EXPECT_EQ(e.header.time, 0u);
    EXPECT_EQ(e.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
    EXPECT_EQ(e.header.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(e.header.flags, 0u);
    EXPECT_EQ(e.param_id, ids[i]);
    EXPECT_EQ(e.cookie, nullptr);
    EXPECT_EQ(e.note_id, -1);
    EXPECT_EQ(e.port_index, -1);
    EXPECT_EQ(e.channel, -1);
    EXPECT_EQ(e.key, -1);
    EXPECT_EQ(e.value, values[i]);
  }
  const auto all = calls();
  // None of the plug-in's recorded calls may report reading the event list past its end.
  EXPECT_EQ(std::count(all.begin(), all.end(), "event list answers past its end"), 0);
  // A second block with no new edits sees an empty input list.
  run(*p, 32);
  EXPECT_EQ(record().lastBlockEvents, 0u);  // each change is sent once
}

TEST_F(ClapPluginTest, OutputEventsUpdateValuesAndMeterButJunkIsIgnored) {
  auto p = make("params");
  std::vector<int> changed;
  p->paramChanged = [&](int i) { changed.push_back(i); };
  p->setParam(0, 0.5f);  // Mode 2: the plug-in answers with Echo = 0.5, meter -7.5 and junk
  run(*p, 16);
  EXPECT_EQ(changed, (std::vector<int>{0}));  // the block's value is reported by the main queue
  // Draining the main queue reports Echo (index 4), which the plug-in changed through its output
  // events.
  queue.drain();
  EXPECT_EQ(changed, (std::vector<int>{0, 4}));
  float value = -1.0f;
  std::string text;
  ASSERT_TRUE(p->getParam(4, value, text));
  EXPECT_FLOAT_EQ(value, 0.5f);  // not the 111 of another event space
  EXPECT_EQ(text, "0.500");
  float reading = 0.0f;
  ASSERT_TRUE(p->gainReduction(reading));
  // The meter now holds the value from the plug-in's output event, not the earlier -1.5.
  EXPECT_FLOAT_EQ(reading, -7.5f);
}

TEST_F(ClapPluginTest, ChangesFromTheAudioThreadAreReportedOnTheMainThreadOnly) {
  struct Case {
    const char* name;
    void (*onAudio)(Plugin& p, const clap_host_t* h);  // on a chain worker's thread
    std::vector<int> reported;
  };
  // Expected reports: Echo's index from the block's output, or -1 for a state marked dirty as a
  // whole.
  const Case cases[] = {
      {"a value from a block", [](Plugin& p, const clap_host_t*) { run(p, 16); }, {4}},
      {"the whole state, marked from the audio thread",
       [](Plugin& p, const clap_host_t* h) {
         p.reset();  // the worker's first call marks it as the audio thread
         static_cast<const clap_host_state_t*>(h->get_extension(h, CLAP_EXT_STATE))->mark_dirty(h);
       },
       {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make("params");
    p->setParam(0, 0.5f);  // Mode 2: the plug-in answers the block with Echo = 0.5
    std::vector<std::pair<int, std::thread::id>> changed;  // main thread only, or a race
    std::mutex mutex;
    // The lock lets the checks see a report made on the audio thread without a data race.
    p->paramChanged = [&](int i) {
      std::lock_guard<std::mutex> lock(mutex);
      changed.emplace_back(i, std::this_thread::get_id());
    };
    const clap_host_t* h = lastHost();
    // Joined before checking, so any report made on the audio thread is already recorded.
    std::thread audio([&] { c.onAudio(*p, h); });
    audio.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Nothing may be reported while only the audio thread has run; reports wait for the main
      // queue.
      EXPECT_TRUE(changed.empty());
    }
    // The wakeup posts the report; bounded far beyond any normal run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits and drains in turns until a report arrives or ten seconds pass.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!changed.empty() || std::chrono::steady_clock::now() > limit) break;
      }
      queue.wait(100);
      queue.drain();
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> reported;
    for (const auto& [index, thread] : changed) {
      reported.push_back(index);
      // Each report arrives on the test's own thread, the one draining the queue.
      EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(reported, c.reported);
  }
}

TEST_F(ClapPluginTest, GainAppliesItsParameterAndReportsItsMeter) {
  // The gain plug-in has a single parameter, id 10, a factor whose default reads 1.00 x.
  auto p = make("gain");
  const std::vector<ParamInfo> list = p->params();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "10");
  EXPECT_EQ(list[0].text, "1.00 x");
  p->setParam(0, 0.25f);  // 0.5 x
  Block b = run(*p, 64);
  // run feeds 0.01 * (i + 1) on the left and its negative on the right, so 0.5 x gives 0.005 * (i
  // + 1): sample 63 is 0.32.
  for (int i = 0; i < 64; ++i) {
    EXPECT_FLOAT_EQ(b.left[i], 0.005f * (i + 1));
    EXPECT_FLOAT_EQ(b.right[i], -0.005f * (i + 1));
  }
  float reading = 0.0f;
  ASSERT_TRUE(p->gainReduction(reading));
  EXPECT_FLOAT_EQ(reading, -3.0f);
  EXPECT_FLOAT_EQ(p->toDb(reading), -3.0f);
}

TEST_F(ClapPluginTest, TransportBecomesTheClapTransportEvent) {
  auto p = make("params");
  // Transport fields in order: timeline sample, tempo, numerator, denominator, playing, loop
  // active, rate; the first bool adds CLAP's playing flag 16 and the second loop-active 64, over
  // the 15 for tempo, beats, seconds and time signature.
  const double inf = INFINITY, nan = NAN;
  struct Case {
    Transport in;
    uint32_t flags;
    int64_t beats, seconds, barStart;
    int32_t bar;
    uint16_t num, den;
  };
  // 96000 samples at 48000 Hz is 2 s, 2F; at 120 bpm that is 4 beats, 4F. A bar lasts num * 4 /
  // den beats, so 4/4 puts bar 1 at 4F, 6/8 gives 3-beat bars with bar 1 at 3F, and -2 beats
  // floors to bar -1 from -4F.
  const Case cases[] = {
      {{96000, 120, 4, 4, true, false, 48000}, 31, 4 * F, 2 * F, 4 * F, 1, 4, 4},
      {{72000, 90, 3, 4, false, true, 48000}, 79, 9 * F / 4, 3 * F / 2, 0, 0, 3, 4},
      {{192000, 60, 6, 8, true, true, 48000}, 95, 4 * F, 4 * F, 3 * F, 1, 6, 8},
      {{-48000, 120, 4, 4, false, false, 48000}, 15, -2 * F, -1 * F, -4 * F, -1, 4, 4},
      // a denominator below 2 counts as 1 for the bar length
      {{96000, 120, 4, 0, false, false, 48000}, 15, 4 * F, 2 * F, 0, 0, 4, 0},
      // no bars without a positive numerator
      {{96000, 120, 0, 4, false, false, 48000}, 15, 4 * F, 2 * F, 0, 0, 0, 4},
      {{96000, 120, -3, 4, false, false, 48000}, 15, 4 * F, 2 * F, 0, 0, 0, 4},
      {{96000, 120, 70000, 4, false, false, 48000}, 15, 4 * F, 2 * F, 0, 0, 65535, 4},
      // positions that are not numbers, or no rate, start at zero
      {{nan, 120, 4, 4, false, false, 48000}, 15, 0, 0, 0, 0, 4, 4},
      {{inf, 120, 4, 4, false, false, 48000}, 15, 0, 0, 0, 0, 4, 4},
      {{96000, 120, 4, 4, false, false, 0}, 15, 0, 0, 0, 0, 4, 4},
      {{96000, nan, 4, 4, false, false, 48000}, 15, 0, 2 * F, 0, 0, 4, 4},
      // far beyond the fixed-point range: saturated, never an undefined cast
      {{1e300, 120, 4, 4, false, false, 48000}, 15, INT64_MAX, INT64_MAX, INT64_MAX, INT32_MAX, 4, 4},
  };
  for (const Case& c : cases) {
    // Each case runs one block with that transport and reads what the plug-in received.
    run(*p, 16, c.in);
    const KrevloClapFxRecord r = record();
    ASSERT_TRUE(r.hasTransport);
    const clap_event_transport_t& t = r.transport;
    // Label printed with a failed check to tell the cases apart.
    const std::string where = std::to_string(c.in.timelineSample) + " " + std::to_string(c.in.timeSigNumerator) + "/" +
                              std::to_string(c.in.timeSigDenominator);
    // 104 is sizeof(clap_event_transport_t); the event always sits at the block's start.
    EXPECT_EQ(t.header.size, 104u);
    EXPECT_EQ(t.header.time, 0u);
    EXPECT_EQ(t.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
    EXPECT_EQ(t.header.type, CLAP_EVENT_TRANSPORT);
    EXPECT_EQ(t.header.flags, 0u);
    EXPECT_EQ(t.flags, c.flags) << where;
    EXPECT_EQ(t.song_pos_beats, c.beats) << where;
    EXPECT_EQ(t.song_pos_seconds, c.seconds) << where;
    EXPECT_EQ(t.bar_start, c.barStart) << where;
    EXPECT_EQ(t.bar_number, c.bar) << where;
    EXPECT_EQ(t.tsig_num, c.num) << where;
    EXPECT_EQ(t.tsig_denom, c.den) << where;
    // NaN never compares equal, so a NaN tempo is checked with isnan; it is passed on as given.
    if (std::isnan(c.in.tempo))
      EXPECT_TRUE(std::isnan(t.tempo));
    else
      EXPECT_EQ(t.tempo, c.in.tempo);
    // Tempo increment and loop range are zero in every case.
    EXPECT_EQ(t.tempo_inc, 0.0);
    EXPECT_EQ(t.loop_start_beats, 0);
    EXPECT_EQ(t.loop_end_beats, 0);
    EXPECT_EQ(t.loop_start_seconds, 0);
    EXPECT_EQ(t.loop_end_seconds, 0);
  }
}

TEST_F(ClapPluginTest, SteadyTimeKeepsCountingAcrossResets) {
  // steadyTime counts the samples processed before the block: 0, then 64, kept across reset, then
  // 64 + 32 = 96.
  auto p = make("params");
  run(*p, 64);
  EXPECT_EQ(record().steadyTime, 0);
  p->reset();
  run(*p, 32);
  EXPECT_EQ(record().steadyTime, 64);
  run(*p, 16);
  EXPECT_EQ(record().steadyTime, 96);
}

TEST_F(ClapPluginTest, RefusedStartOrFailedBlockLeavesTheAudioDry) {
  // The start counter is cumulative across plug-ins, so only the difference counts.
  const int startsBefore = record().startCalls;
  // refuse-start is asked at both of its blocks and fail-process only once, which makes the 3
  // start calls.
  for (const char* name : {"refuse-start", "fail-process"}) {
    auto p = make(name);
    for (int block = 0; block < 2; ++block) {
      // An unprocessed block leaves run's input, 0.01 * (i + 1) and its negative, as the output.
      Block b = run(*p, 32);
      for (int i = 0; i < 32; ++i) {
        ASSERT_FLOAT_EQ(b.left[i], 0.01f * (i + 1)) << name;
        ASSERT_FLOAT_EQ(b.right[i], -0.01f * (i + 1)) << name;
      }
    }
  }
  // A refused start is asked again at every block; an accepted one only once.
  EXPECT_EQ(record().startCalls - startsBefore, 3);
}

TEST_F(ClapPluginTest, FurtherPortsGetTheirDeclaredChannels) {
  auto p = make("multiport");
  Block b = run(*p, 128);
  const KrevloClapFxRecord r = record();
  // Two inputs and three outputs: the main ports are stereo, the others get their declared 6, 1
  // and 4 channels.
  EXPECT_EQ(r.inputCount, 2u);
  EXPECT_EQ(r.outputCount, 3u);
  EXPECT_EQ(r.inputChannels[0], 2u);
  EXPECT_EQ(r.inputChannels[1], 6u);
  EXPECT_EQ(r.outputChannels[0], 2u);
  EXPECT_EQ(r.outputChannels[1], 1u);
  EXPECT_EQ(r.outputChannels[2], 4u);
  EXPECT_EQ(r.channelPointersOk, 1);
  EXPECT_FLOAT_EQ(b.left[127], 1.28f);  // the main port still carries the audio
}

TEST_F(ClapPluginTest, LatencyChangesThroughRestartRequests) {
  auto p = make("latency");
  int latencyCalls = 0;
  // latencyChanged counts reports; the plug-in starts at 8 samples.
  p->latencyChanged = [&] { ++latencyCalls; };
  EXPECT_EQ(p->latencySamples(), 8);

  // The plug-in asks for a restart from its audio thread; the host restarts it
  // on the main thread (deactivate, activate) and reports the new latency.
  p->setParam(0, 0.25f);  // 16 samples
  run(*p, 32);
  // After the block the restart has been requested but not done, since only the main queue carries
  // it out.
  EXPECT_EQ(latencyCalls, 0);
  queue.drain();
  EXPECT_EQ(latencyCalls, 1);
  EXPECT_EQ(p->latencySamples(), 16);
  // Since creation: one deactivate and two activates, the first one and the restart's, each at
  // 48000 Hz with 1 to 512 frames.
  const auto since = callsSince("create org.krevlo.fx.latency");
  EXPECT_EQ(std::count(since.begin(), since.end(), "deactivate"), 1);
  EXPECT_EQ(std::count(since.begin(), since.end(), "activate 48000 1 512"), 2);

  // A unit impulse at sample 0 comes out 16 samples later, matching the new latency.
  std::vector<float> left(64, 0.0f), right(64, 0.0f);
  left[0] = 1.0f;
  right[0] = -1.0f;
  p->process(left.data(), right.data(), 64, Transport{});
  EXPECT_EQ(left[16], 1.0f);
  EXPECT_EQ(right[16], -1.0f);
}

TEST_F(ClapPluginTest, TailInSecondsAtTheCreationRate) {
  // An infinite tail reads as 10 s; gain's tail is 48000 samples divided by the rate it was
  // created at, 1 s at 48 kHz and 0.5 s at 96 kHz.
  EXPECT_EQ(make("latency")->tailSeconds(), 10.0);  // infinite
  EXPECT_EQ(make("gain", 48000)->tailSeconds(), 1.0);
  EXPECT_EQ(make("gain", 96000)->tailSeconds(), 0.5);
  EXPECT_EQ(make("params")->tailSeconds(), 0.0);  // no tail extension
  EXPECT_EQ(make("params")->latencySamples(), 0);
}

TEST_F(ClapPluginTest, StateRoundTripsThroughSmallChunks) {
  auto a = make("state");
  a->setParam(0, 0.8f);
  a->setParam(1, 0.7f);  // Steps 7
  run(*a, 16);           // the plug-in takes the values in its block
  const std::vector<uint8_t> blob = a->getState();
  // The saved blob is 220 bytes and begins with the tag "KFXS".
  ASSERT_EQ(blob.size(), 220u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KFXS");

  auto b = make("state");
  int changes = 0;
  // Loading a state must not fire paramChanged, though the new values read back.
  b->paramChanged = [&](int) { ++changes; };
  ASSERT_TRUE(b->setState(blob));
  float value = 0.0f;
  std::string text;
  ASSERT_TRUE(b->getParam(0, value, text));
  EXPECT_FLOAT_EQ(value, 0.8f);
  EXPECT_EQ(text, "0.800");
  ASSERT_TRUE(b->getParam(1, value, text));
  EXPECT_FLOAT_EQ(value, 0.7f);
  EXPECT_EQ(text, "7.000");
  EXPECT_EQ(changes, 0);
  // Saving again yields the same bytes.
  EXPECT_EQ(b->getState(), blob);

  // A truncated blob and an empty one are refused, and the earlier values stay.
  EXPECT_FALSE(b->setState({'K', 'F', 'X', 'S', 1, 2}));
  EXPECT_FALSE(b->setState({}));
  ASSERT_TRUE(b->getParam(0, value, text));
  EXPECT_FLOAT_EQ(value, 0.8f);

  // Without the state extension getState is empty and setState fails.
  auto gain = make("gain");  // no state extension
  EXPECT_TRUE(gain->getState().empty());
  EXPECT_FALSE(gain->setState(blob));
}

TEST_F(ClapPluginTest, DestructionStopsDeactivatesAndDestroysInOrder) {
  {
    auto p = make("gain");
    // Plugin::reset, logged as "reset" before the first block.
    p->reset();
    run(*p, 16);
    run(*p, 16);
  }
  // start_processing comes once, before the first block; on destruction processing stops before
  // deactivate, and destroy is last.
  EXPECT_EQ(callsSince("create org.krevlo.fx.gain"),
            (std::vector<std::string>{"create org.krevlo.fx.gain", "init", "activate 48000 1 512", "reset",
                                      "start_processing", "process", "stop_processing", "deactivate", "destroy"}));
  // Here reset is the smart pointer's, destroying the plug-in at once: activated at 44100 Hz with
  // up to 4096 frames, never started, so never stopped.
  make("gain", 44100, 4096).reset();
  EXPECT_EQ(callsSince("create org.krevlo.fx.gain"),
            (std::vector<std::string>{"create org.krevlo.fx.gain", "init", "activate 44100 1 4096", "deactivate",
                                      "destroy"}));
}

// ---- Editor --------------------------------------------------------------

TEST_F(ClapPluginTest, NoEditorWithoutWindows) {
  auto p = make("gain");
  // With no FakeEditorWindows alive there is no editor; open and close do nothing and the plug-in
  // never creates a gui.
  EXPECT_FALSE(p->hasEditor());
  p->openEditor("Gain");
  p->closeEditor();
  const auto all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gui.create x11"), 0);
}

TEST_F(ClapPluginTest, EditorOpensFocusesAndClosesByTheCaller) {
  // Alive for the whole test, it lets the wrapper open editor windows and records each one.
  FakeEditorWindows windows;
  EXPECT_FALSE(make("params")->hasEditor());  // no gui extension
  auto p = make("gain");
  int closed = 0;
  p->editorClosed = [&] { ++closed; };
  ASSERT_TRUE(p->hasEditor());
  p->openEditor("Fx Gain - Track 1");
  ASSERT_EQ(windows.opened(), 1u);
  const FakeEditorWindows::Window& w = *windows.last();
  EXPECT_EQ(w.title, "Fx Gain - Track 1");
  // The window takes the plug-in's 640x480 and is resizable.
  EXPECT_EQ(w.width, 640);
  EXPECT_EQ(w.height, 480);
  EXPECT_TRUE(w.resizable);
  // The plug-in's gui is created for X11, parented to the new window's handle, then shown.
  EXPECT_EQ(callsSince("gui.create x11"),
            (std::vector<std::string>{"gui.create x11", "gui.set_parent x11 " + std::to_string(w.parent),
                                      "gui.show"}));

  // A second open only focuses the existing window and leaves its title as it was.
  p->openEditor("again");
  EXPECT_EQ(windows.opened(), 1u);
  EXPECT_EQ(w.focusCalls, 1);

  // Closing by the caller hides, then destroys the gui, and does not fire editorClosed.
  p->closeEditor();
  EXPECT_TRUE(w.closedByCaller);
  EXPECT_EQ(callsSince("gui.show"), (std::vector<std::string>{"gui.show", "gui.hide", "gui.destroy"}));
  p->closeEditor();  // nothing open: nothing happens
  EXPECT_EQ(callsSince("gui.show").size(), 3u);
  EXPECT_EQ(closed, 0);
}

TEST_F(ClapPluginTest, EditorClosedByTheUserReportsIt) {
  FakeEditorWindows windows;
  auto p = make("gain");
  int closed = 0;
  p->editorClosed = [&] { ++closed; };
  p->openEditor("Gain");
  const clap_host_t* h = lastHost();
  auto gui = static_cast<const clap_host_gui_t*>(h->get_extension(h, CLAP_EXT_GUI));
  // The resize request is accepted at once but reaches the window only when the main queue runs.
  EXPECT_TRUE(gui->request_resize(h, 800, 600));
  queue.drain();
  EXPECT_EQ(windows.last()->resizes, (std::vector<std::pair<int, int>>{{800, 600}}));

  // A window closed by the user fires editorClosed once; the gui is destroyed without a hide.
  windows.userClose(windows.lastHandle());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(callsSince("gui.show"), (std::vector<std::string>{"gui.show", "gui.destroy"}));
  // A resize that arrives after the window went does nothing.
  EXPECT_TRUE(gui->request_resize(h, 100, 100));
  queue.drain();
  EXPECT_EQ(windows.last()->resizes.size(), 1u);
  // Nothing is open, so closeEditor makes no gui calls.
  p->closeEditor();
  EXPECT_EQ(callsSince("gui.show").size(), 2u);

  // The editor can open again, in a new window.
  p->openEditor("Gain");
  EXPECT_EQ(windows.opened(), 2u);
}

TEST_F(ClapPluginTest, EditorClosedByThePluginIsNotReported) {
  FakeEditorWindows windows;
  auto p = make("gain");
  int closed = 0;
  p->editorClosed = [&] { ++closed; };
  p->openEditor("Gain");
  const clap_host_t* h = lastHost();
  auto gui = static_cast<const clap_host_gui_t*>(h->get_extension(h, CLAP_EXT_GUI));
  // The plug-in reports its own window closed; true is CLAP's was_destroyed argument.
  gui->closed(h, true);
  EXPECT_EQ(windows.openNow(), 1u);  // posted, not done on the plug-in's call
  queue.drain();
  EXPECT_EQ(windows.openNow(), 0u);
  // On the main queue the wrapper closes the window itself, hides and destroys the gui, and
  // editorClosed stays silent.
  EXPECT_TRUE(windows.last()->closedByCaller);
  EXPECT_EQ(callsSince("gui.show"), (std::vector<std::string>{"gui.show", "gui.hide", "gui.destroy"}));
  EXPECT_EQ(closed, 0);
}

TEST_F(ClapPluginTest, AUserResizeIsAdjustedByThePluginThenSet) {
  using Sizes = std::vector<std::pair<int, int>>;
  // Each case holds the sizing mode, the size the user dragged to, the plug-in's calls and the
  // window's resizes.
  struct Case {
    const char* what;
    int sizing;
    std::pair<int, int> user;
    std::vector<std::string> calls;  // the plug-in's, after gui.show
    Sizes resizes;                   // the window's, by us
  } cases[] = {
      {"rounded up", KREVLO_CLAP_FX_SIZING_ROUNDS, {657, 331},
       {"gui.adjust_size 657 331", "gui.set_size 660 340"}, {{660, 340}}},
      {"a size it takes as is", KREVLO_CLAP_FX_SIZING_ROUNDS, {700, 400},
       {"gui.adjust_size 700 400", "gui.set_size 700 400"}, {}},
      {"below its minimum", KREVLO_CLAP_FX_SIZING_ROUNDS, {50, 40},
       {"gui.adjust_size 50 40", "gui.set_size 200 100"}, {{200, 100}}},
      // It keeps its size, and the window goes back to it.
      {"adjust refuses", KREVLO_CLAP_FX_SIZING_REFUSES, {657, 331}, {"gui.adjust_size 657 331"}, {{640, 480}}},
      {"not resizable", KREVLO_CLAP_FX_SIZING_FIXED, {657, 331}, {}, {}},
  };
  // Each case gets fresh windows and a fresh plug-in; the sizing mode goes to the probe before the
  // editor opens.
  for (const Case& c : cases) {
    FakeEditorWindows windows;
    auto p = make("gain");
    probe()->setEditorSizing(c.sizing);
    p->openEditor("Gain");
    ASSERT_EQ(windows.openNow(), 1u) << c.what;
    // Only a fixed-size editor gets a window the user cannot resize, and then a drag makes no gui
    // calls.
    EXPECT_EQ(windows.last()->resizable, c.sizing != KREVLO_CLAP_FX_SIZING_FIXED) << c.what;
    // A drag makes the plug-in adjust, then sets what it returned; the window is resized only when
    // that differs from the drag, or goes back to 640x480 when adjust is refused.
    windows.userResize(windows.lastHandle(), c.user.first, c.user.second);
    std::vector<std::string> expected{"gui.show"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(callsSince("gui.show"), expected) << c.what;
    EXPECT_EQ(windows.last()->resizes, c.resizes) << c.what;
    p->closeEditor();
  }
}

TEST_F(ClapPluginTest, TheWindowFollowsASizeTheEditorTookInsideShow) {
  using Sizes = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    int sizing;
    std::pair<int, int> opened;
    Sizes resizes;  // the window's, by us
  } cases[] = {
      {"sized before show", KREVLO_CLAP_FX_SIZING_ROUNDS, {640, 480}, {}},
      {"sized inside show", KREVLO_CLAP_FX_SIZING_IN_SHOW, {32, 32},
       {{KREVLO_CLAP_FX_SHOWN_WIDTH, KREVLO_CLAP_FX_SHOWN_HEIGHT}}},
  };
  // In the second case the window opens at 32x32 and then follows the size the editor took inside
  // show.
  for (const Case& c : cases) {
    // Each case runs on a first open and on a reopen after a close.
    for (const char* round : {"open", "reopen"}) {
      FakeEditorWindows windows;
      auto p = make("gain");
      probe()->setEditorSizing(c.sizing);
      p->openEditor("Gain");
      if (std::string(round) == "reopen") {
        p->closeEditor();
        p->openEditor("Gain");
      }
      ASSERT_EQ(windows.openNow(), 1u) << c.what << ", " << round;
      const auto* w = windows.last();
      EXPECT_EQ(std::make_pair(w->width, w->height), c.opened) << c.what << ", " << round;
      EXPECT_EQ(w->resizes, c.resizes) << c.what << ", " << round;
      // The plug-in already has that size: it is not given it again.
      EXPECT_EQ(callsSince("gui.show"), std::vector<std::string>{"gui.show"}) << c.what << ", " << round;
      p->closeEditor();
    }
  }
}

TEST_F(ClapPluginTest, DestroyingWithTheEditorOpenClosesItFirst) {
  FakeEditorWindows windows;
  int closed = 0;
  {
    auto p = make("gain");
    p->editorClosed = [&] { ++closed; };
    p->openEditor("Gain");
  }
  EXPECT_TRUE(windows.last()->closedByCaller);
  // The gui is hidden and destroyed before deactivate and destroy, and the window is closed as by
  // the caller, so editorClosed does not fire.
  EXPECT_EQ(callsSince("gui.show"),
            (std::vector<std::string>{"gui.show", "gui.hide", "gui.destroy", "deactivate", "destroy"}));
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace bridge::test
