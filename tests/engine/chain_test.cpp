/*
 * Tests of Chain driven through ChainRig: each test pushes encoded frames, waits for the rig's
 * output callback to record the expected count, then decodes the outputs or joins them into one
 * timeline and compares them sample for sample. Together they check byte-exact echo without slots,
 * rejection of malformed input, latency compensation and how leading latency is swallowed, the
 * bypass and busy crossfades, resets on a position skip or a new epoch, 32-bit position wrap,
 * latency refresh and clamping, buffer sizing and slot release, and the periods and flow state
 * reported to the scheduler and callers. Every test builds its own rig, so no state carries
 * between tests.
 */
#include "engine/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include "chain_rig.h"
#include "support/fake_realtime_scheduler.h"

namespace bridge {
namespace {

using test::ChainRig;
using test::FakePluginOptions;
using test::at;
using test::FrameSpec;
using test::joinOutputs;
using test::makeFrame;
using test::makeSlot;
using test::TestSlot;

// With no slots installed the chain hands each frame back unchanged except byte 0, which the test
// expects to read 2 on output.
TEST(Chain, WithoutSlotsEchoesEveryFrameByteForByte) {
  ChainRig rig;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; ++i) {
    FrameSpec s = at(i * 100);
    s.stream = 7;
    s.epoch = 3;
    // Out-of-the-ordinary header values make any field the chain rewrites or normalizes show up in
    // the byte comparison.
    s.flags = 0xDEADBEEFu;
    s.timeSigNumerator = 0;
    s.spare = -1;
    s.timelineSample = 1234.5 + i;
    s.tempo = -3.0;
    for (int b = 0; b < 16; ++b) s.opaque[b] = static_cast<uint8_t>(b * 17 + i);
    std::vector<float> left(100), right(100);
    for (int k = 0; k < 100; ++k) {
      left[k] = 0.001f * static_cast<float>(k + i);
      right[k] = -0.002f * static_cast<float>(k);
    }
    sent.push_back(makeFrame(s, left, right));
    rig.push(sent.back());
  }
  ASSERT_TRUE(rig.waitOutputs(3));
  std::vector<std::vector<uint8_t>> got = rig.outputs();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> want = sent[i];
    // Byte 0 is the only byte allowed to differ between input and output.
    want[0] = 2;
    EXPECT_EQ(got[i], want) << i;
  }
}

TEST(Chain, MalformedFramesChangeNothing) {
  ChainRig rig;
  TestSlot a = makeSlot("a");
  rig.setSlots({a});
  EXPECT_EQ(rig.chain().lastBlockMs.load(), 0.0);
  // The rig's clock feeds the chain's clock hook; lastBlockMs records that value when a block is
  // processed, so it shows which frames were accepted.
  rig.clock = 100.0;
  rig.push(makeFrame(at(0), 64));
  ASSERT_TRUE(rig.waitOutputs(1));
  EXPECT_EQ(rig.chain().lastBlockMs.load(), 100.0);

  rig.clock = 500.0;
  std::vector<uint8_t> good = makeFrame(at(64), 64);
  // Empty, truncated to 63 bytes, and one byte short of a full frame: all three must be dropped
  // without output.
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 63),
      std::vector<uint8_t>(good.begin(), good.end() - 1),
  };
  bad.push_back(good);
  // A first byte of 2, the value outputs carry, is not accepted as input.
  bad.back()[0] = 2;
  bad.push_back(good);
  bad.back()[1] = 1;
  // 4097 frames exceed the 4096-sample dry buffers; epoch 99 would otherwise force a reset, so a
  // resets count of 1 shows this frame was refused before any run handling.
  bad.push_back(makeFrame(at(64, 99), 4097));
  for (auto& b : bad) rig.push(b);
  rig.push(good);
  // One output from the first frame and one from the final good frame; none of the bad frames may
  // add an output.
  ASSERT_TRUE(rig.waitOutputs(2));
  EXPECT_EQ(rig.outputs().size(), 2u);
  ChainStats stats = rig.chain().takeStats();
  EXPECT_EQ(stats.resets, 1) << "the good frame continues the first run";
  EXPECT_EQ(a.plugin->processCalls.load(), 2);
  EXPECT_EQ(a.plugin->resetCalls.load(), 1);
  EXPECT_EQ(rig.chain().lastBlockMs.load(), 500.0);
}

// An impulse at input position p leaves the chain at output position p,
// whatever the latencies, whichever slots are bypassed, and whichever plug-ins
// are too busy to take a block (which then passes dry, counted), throughout or
// for one block before the impulse.
TEST(Chain, LatencyCompensationAlignsAnImpulse) {
  // busy makes the plug-in refuse every block; busyBlock is passed as busyFrom, and the test
  // expects exactly one refused block when it is set.
  struct SlotSpec {
    int latency;
    bool bypass;
    bool busy = false;
    int busyBlock = -1;
  };
  struct Case {
    const char* name;
    std::vector<SlotSpec> slots;
  };
  const Case cases[] = {
      {"latency 0", {{0, false}}},
      {"latency 64", {{64, false}}},
      {"latency 1000", {{1000, false}}},
      {"latency 64 bypassed", {{64, true}}},
      {"latency 1000 bypassed", {{1000, true}}},
      {"mixed", {{64, false}, {1000, true}, {0, false}, {300, false}}},
      {"latency 64 busy", {{64, false, true}}},
      {"mixed busy", {{64, false}, {300, false, true}, {1000, true, true}}},
      {"mixed, busy for one block", {{64, false}, {300, false, false, 2}, {0, false, false, 3}}},
  };
  // The impulse lands in block 1500 / 256 = 5 at offset 220.
  constexpr int kBlock = 256, kBlocks = 12, kImpulse = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainRig rig;
    std::vector<TestSlot> slots;
    int total = 0;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      FakePluginOptions o;
      o.latency = c.slots[i].latency;
      o.busyFrom = c.slots[i].busyBlock;
      slots.push_back(makeSlot("s" + std::to_string(i), o));
      slots.back().slot->bypass = c.slots[i].bypass;
      slots.back().plugin->busy = c.slots[i].busy;
      total += c.slots[i].latency;
    }
    rig.setSlots(slots);
    EXPECT_EQ(rig.chain().latency.load(), total);
    EXPECT_EQ(rig.chain().refreshLatency(), total);

    size_t expected = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> left(kBlock, 0.0f), right(kBlock, 0.0f);
      if (kImpulse / kBlock == b) {
        left[kImpulse % kBlock] = 1.0f;
        right[kImpulse % kBlock] = -0.5f;
      }
      rig.push(makeFrame(at(b * kBlock), left, right));
      // A block yields output only once the total pushed exceeds the latency; for "mixed" (64 +
      // 1000 + 0 + 300 = 1364) that is blocks 5 through 11, so 7 outputs.
      if ((b + 1) * kBlock > total) ++expected;
    }
    ASSERT_TRUE(rig.waitOutputs(expected));
    std::vector<test::OutputFrame> frames = rig.decoded();
    ASSERT_EQ(frames.size(), expected);
    // For a total of 1364 the first output holds 6 * 256 - 1364 = 172 frames, the part of block 5
    // left after the latency.
    EXPECT_EQ(frames.front().frames, (total / kBlock + 1) * kBlock - total) << "the first output holds the rest";
    test::Timeline t = joinOutputs(frames);
    EXPECT_EQ(t.start, 0);
    // The joined timeline is the input less the swallowed latency, e.g. 12 * 256 - 1364 = 1708
    // samples.
    ASSERT_EQ(t.left.size(), static_cast<size_t>(kBlocks * kBlock - total));
    for (size_t i = 0; i < t.left.size(); ++i) {
      const bool impulse = i == static_cast<size_t>(kImpulse);
      ASSERT_EQ(t.left[i], impulse ? 1.0f : 0.0f) << "left at " << i;
      ASSERT_EQ(t.right[i], impulse ? -0.5f : 0.0f) << "right at " << i;
    }
    // Bypassed plug-ins are not asked once faded out; a busy one is asked for
    // every block it would have processed.
    int busyBlocks = 0;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      const SlotSpec& spec = c.slots[i];
      // Bypassed slots are never asked; a busy slot refuses all 12 blocks; a slot with busyBlock
      // refuses one.
      const int refused = spec.bypass ? 0 : spec.busy ? kBlocks : spec.busyBlock >= 0 ? 1 : 0;
      // A plug-in that is busy throughout never gets a processed block, and a bypassed one is
      // never called.
      EXPECT_EQ(slots[i].plugin->processCalls.load(), spec.busy || spec.bypass ? 0 : kBlocks - refused);
      EXPECT_EQ(slots[i].plugin->busyCalls.load(), refused);
      busyBlocks += refused;
    }
    // passedDry counts every refused block across all slots.
    EXPECT_EQ(rig.chain().takeStats().passedDry, busyBlocks);
  }
}

// Latency 1000 over 256-sample blocks: blocks 0 to 2 (768 samples) are swallowed whole, block 3
// gives 1024 - 1000 = 24 frames at position 0, and block 4 follows at 24.
TEST(Chain, SwallowsLatencyBlockByBlock) {
  ChainRig rig;
  FakePluginOptions o;
  o.latency = 1000;
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  for (int b = 0; b < 5; ++b) rig.push(makeFrame(at(b * 256), 256, 0.25f));
  ASSERT_TRUE(rig.waitOutputs(2));
  std::vector<test::OutputFrame> f = rig.decoded();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].position, 0);
  EXPECT_EQ(f[0].frames, 24);
  EXPECT_EQ(f[1].position, 24);
  EXPECT_EQ(f[1].frames, 256);
  // The plug-in still processes every block, including those swallowed whole.
  EXPECT_EQ(a.plugin->processCalls.load(), 5);
}

// Mix, step by step, as the chain ramps it: the expectation comes from the same
// float arithmetic, sample by sample.
struct Ramp {
  // Share of wet signal, from 0 (dry) to 1 (wet).
  float mix;
  // Largest change per sample; next moves mix by at most this toward target and lands on it
  // exactly.
  float step;
  float next(float target) {
    if (target > mix)
      mix = mix + step < target ? mix + step : target;
    else if (target < mix)
      mix = mix - step > target ? mix - step : target;
    return mix;
  }
};

TEST(Chain, BypassCrossFadesOverTenMilliseconds) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    ChainRig::Options options;
    options.rate = rate;
    ChainRig rig(options);
    FakePluginOptions o;
    // With dry at 1 and wet at 0, each output sample reads 1 - mix.
    o.gain = 0.0f;  // wet is silence, so the output is the dry share: 1 - mix
    TestSlot a = makeSlot("a", o);
    rig.setSlots({a});
    constexpr int kBlock = 256;
    int pushed = 0;
    auto block = [&] {
      rig.push(makeFrame(at(pushed * kBlock), kBlock, 1.0f));
      ++pushed;
      EXPECT_TRUE(rig.waitOutputs(static_cast<size_t>(pushed)));
      return rig.decoded().back();
    };
    EXPECT_EQ(block().left, std::vector<float>(kBlock, 0.0f));

    // Starts fully wet because the slot was not bypassed at the reset; at 48 kHz the step is 1/480
    // per sample.
    Ramp ramp{1.0f, static_cast<float>(1.0 / (rate * 0.01))};
    auto follow = [&](float target, int blocks, int& rampSamples) {
      for (int b = 0; b < blocks; ++b) {
        const int callsBefore = a.plugin->processCalls.load();
        // The plug-in is called while any wet share remains or while heading back to wet; once
        // fully dry it is skipped.
        const bool called = ramp.mix != 0.0f || target == 1.0f;
        test::OutputFrame f = block();
        EXPECT_EQ(a.plugin->processCalls.load() - callsBefore, called ? 1 : 0) << "block " << pushed;
        for (int i = 0; i < kBlock; ++i) {
          float want = 1.0f;
          if (called) {
            const float mix = ramp.next(target);
            // Same float expression as the chain's blend, dry + (wet - dry) * mix, so equality can
            // be exact.
            want = 1.0f + (0.0f - 1.0f) * mix;
            // Counts samples strictly inside the ramp, which should be about 480 at 48 kHz and 441
            // at 44.1 kHz.
            if (mix != 0.0f && mix != 1.0f) ++rampSamples;
          }
          ASSERT_EQ(f.left[i], want) << "block " << pushed << " sample " << i;
          ASSERT_EQ(f.right[i], want);
        }
      }
    };
    int fadeOut = 0, fadeIn = 0;
    a.slot->bypass = true;
    // Four 256-sample blocks cover the 480-sample fade with room to settle on dry.
    follow(0.0f, 4, fadeOut);
    EXPECT_NEAR(fadeOut, rate * 0.01, 1.0);
    a.slot->bypass = false;
    follow(1.0f, 3, fadeIn);
    EXPECT_NEAR(fadeIn, rate * 0.01, 1.0);
  }
}

// A block the plug-in refuses goes out dry and the following ones go back to
// wet, both at the bypass fade's pace: with a constant input (wet half of dry,
// per channel) no sample steps by more than that pace allows, the refused
// blocks head for dry, and the output settles on wet again.
TEST(Chain, ABusyPluginFadesIntoAndOutOfDry) {
  struct Case {
    const char* name;
    int latency;
    int block;
    int busyFrom;  // blocks
    int busyFor;
  };
  const Case cases[] = {
      {"blocks shorter than the fade", 0, 128, 3, 1},
      {"with latency", 64, 128, 3, 1},
      {"busy for two blocks", 64, 128, 3, 2},
      {"blocks longer than the fade", 100, 1024, 2, 1},
  };
  constexpr double kRate = 48000.0;
  const float step = static_cast<float>(1.0 / (kRate * 0.01));
  // 480 samples at 48 kHz, the length of a full fade.
  const int fade = static_cast<int>(kRate * 0.01);
  const float dry[2] = {1.0f, -0.25f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainRig rig;
    FakePluginOptions o;
    // Wet is half of dry, so wet and dry differ on both channels.
    o.gain = 0.5f;
    o.latency = c.latency;
    o.busyFrom = c.busyFrom;
    o.busyFor = c.busyFor;
    TestSlot a = makeSlot("a", o);
    rig.setSlots({a});
    // Enough blocks to cover the refusal and two full fades plus slack, e.g. 3 + 1 + 7 + 3 = 14
    // for the first case.
    const int blocks = c.busyFrom + c.busyFor + 2 * fade / c.block + 3;
    for (int b = 0; b < blocks; ++b)
      rig.push(makeFrame(at(b * c.block), std::vector<float>(c.block, dry[0]), std::vector<float>(c.block, dry[1])));
    ASSERT_TRUE(rig.waitOutputs(static_cast<size_t>(blocks)));
    test::Timeline t = joinOutputs(rig.decoded());
    ASSERT_EQ(t.left.size(), static_cast<size_t>(blocks * c.block - c.latency));
    // Output positions of the refused blocks.
    const int from = c.busyFrom * c.block - c.latency;
    const int to = from + c.busyFor * c.block;
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch == 0 ? "left" : "right");
      const std::vector<float>& out = ch == 0 ? t.left : t.right;
      const float d = dry[ch], w = dry[ch] * 0.5f;
      const float maxStep = std::fabs(d - w) * step * 1.001f;
      for (int i = 0; i < static_cast<int>(out.size()); ++i) {
        // Before the refusal and more than one fade after it, output must equal wet exactly.
        if (i < from || i > to + fade) {
          ASSERT_EQ(out[i], w) << "wet at " << i;
          continue;
        }
        // The two distances sum to |d - w| only when the sample lies between wet and dry.
        ASSERT_LE(std::fabs(out[i] - w) + std::fabs(out[i] - d), std::fabs(d - w) * 1.0001f)
            << "between wet and dry at " << i;
        ASSERT_LE(std::fabs(out[i] - out[i - 1]), maxStep) << "step at " << i;
      }
      // At the bypass pace, the refused blocks cover this much of the way.
      const float share = std::min(1.0f, static_cast<float>(to - from) * step);
      EXPECT_NEAR(out[to - 1], w + (d - w) * share, 1e-4f) << "dry at the last refused sample";
    }
    EXPECT_EQ(a.plugin->busyCalls.load(), c.busyFor);
    EXPECT_EQ(a.plugin->processCalls.load(), blocks - c.busyFor);
    EXPECT_EQ(rig.chain().takeStats().passedDry, c.busyFor);
  }
}

// The seam a dry pass takes out is never a plug-in's NaN: the refused block
// comes out as the clean dry signal it was before there was a fade.
TEST(Chain, ADryPassAfterNaNOutputIsCleanDry) {
  ChainRig rig;
  FakePluginOptions o;
  // NaN gain makes every wet sample NaN, so any blend that still weights wet would come out NaN.
  o.gain = NAN;
  o.busyFrom = 1;
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  for (int b = 0; b < 2; ++b) rig.push(makeFrame(at(b * 64), 64, 0.5f));
  ASSERT_TRUE(rig.waitOutputs(2));
  EXPECT_TRUE(std::isnan(rig.decoded()[0].left[63]));
  // The whole refused block must equal dry exactly, with no sample blended from the NaN output.
  EXPECT_EQ(rig.decoded()[1].left, std::vector<float>(64, 0.5f));
  EXPECT_EQ(rig.decoded()[1].right, std::vector<float>(64, 0.5f));
}

// At a reset the current bypass setting applies from the first sample with no fade.
TEST(Chain, AResetTakesTheBypassStateAtOnce) {
  ChainRig rig;
  FakePluginOptions o;
  o.gain = 0.0f;
  TestSlot a = makeSlot("a", o);
  a.slot->bypass = true;
  rig.setSlots({a});
  rig.push(makeFrame(at(0), 128, 0.5f));
  ASSERT_TRUE(rig.waitOutputs(1));
  EXPECT_EQ(rig.decoded()[0].left, std::vector<float>(128, 0.5f)) << "dry from the first sample";
  EXPECT_EQ(a.plugin->processCalls.load(), 0);

  a.slot->bypass = false;
  // A new epoch forces a reset, so the cleared bypass takes effect at once.
  rig.push(makeFrame(at(0, 1), 128, 0.5f));  // new epoch
  ASSERT_TRUE(rig.waitOutputs(2));
  EXPECT_EQ(rig.decoded()[1].left, std::vector<float>(128, 0.0f)) << "wet from the first sample";
  EXPECT_EQ(a.plugin->processCalls.load(), 1);
}

TEST(Chain, APositionSkipStartsANewRun) {
  ChainRig rig;
  FakePluginOptions o;
  o.latency = 64;
  TestSlot a = makeSlot("a", o), b = makeSlot("b");
  rig.setSlots({a, b});
  rig.push(makeFrame(at(0), 256, 1.0f));
  rig.push(makeFrame(at(256), 256, 1.0f));
  // A position one sample off the expected 512 breaks the run and triggers a reset of every
  // plug-in.
  rig.push(makeFrame(at(513), 256, 1.0f));  // one sample ahead of 512
  ASSERT_TRUE(rig.waitOutputs(3));
  std::vector<test::OutputFrame> f = rig.decoded();
  EXPECT_EQ(f[0].position, 0);
  // Both slots' latencies total 64, so the first block yields 256 - 64 = 192 frames.
  EXPECT_EQ(f[0].frames, 192);
  EXPECT_EQ(f[1].position, 192);
  EXPECT_EQ(f[1].frames, 256);
  EXPECT_EQ(f[2].position, 513) << "swallowing starts again";
  EXPECT_EQ(f[2].frames, 192);
  EXPECT_EQ(a.plugin->resetCalls.load(), 2);
  EXPECT_EQ(b.plugin->resetCalls.load(), 2);
  // The count includes the reset that started the first run.
  EXPECT_EQ(rig.chain().takeStats().resets, 2);
}

TEST(Chain, TimelineWrapsPast32Bits) {
  ChainRig rig;
  FakePluginOptions o;
  o.latency = 64;
  TestSlot a = makeSlot("a", o);
  // meter makes the chain record one levels row per block for this slot.
  a.slot->meter = true;
  rig.setSlots({a});
  // Starting 300 samples below INT32_MAX, the second block already crosses the wrap.
  int32_t p = INT32_MAX - 300;
  for (int b = 0; b < 4; ++b) {
    rig.push(makeFrame(at(p), 256, 1.0f));
    p = wrapAdd(p, 256);
  }
  ASSERT_TRUE(rig.waitOutputs(4));
  test::Timeline t = joinOutputs(rig.decoded());
  EXPECT_EQ(t.start, INT32_MAX - 300);
  EXPECT_EQ(t.left.size(), 4u * 256u - 64u);
  EXPECT_EQ(rig.chain().takeStats().resets, 1) << "the wrap continues the run";
  std::vector<SlotLevels> levels = rig.chain().takeLevels();
  ASSERT_EQ(levels.size(), 1u);
  ASSERT_EQ(levels[0].rows.size(), 4u);
  // Level rows sit 64 samples, the slot's latency, before their block's input position.
  EXPECT_EQ(levels[0].rows[0].position, INT32_MAX - 364);
  EXPECT_EQ(levels[0].rows[2].position, wrapAdd(INT32_MAX - 364, 512));
  // By the third row the wrapped position has gone negative.
  EXPECT_LT(levels[0].rows[2].position, 0);
}

TEST(Chain, PluginsReceiveTheTransport) {
  ChainRig rig;
  TestSlot a = makeSlot("a");
  rig.setSlots({a});
  FrameSpec s = at(0);
  s.timelineSample = 987654.25;
  rig.push(makeFrame(s, 32));
  ASSERT_TRUE(rig.waitOutputs(1));
  EXPECT_EQ(a.plugin->lastTimelineSample.load(), 987654.25);
}

TEST(Chain, ChangedLatencyAlignsFromTheNextReset) {
  ChainRig rig;
  TestSlot a = makeSlot("a");
  rig.setSlots({a});
  rig.push(makeFrame(at(0), 256, 1.0f));
  ASSERT_TRUE(rig.waitOutputs(1));
  // Raising the plug-in's latency is only seen once refreshLatency reads it back.
  a.plugin->latency = 64;
  EXPECT_EQ(rig.chain().refreshLatency(), 64);
  EXPECT_EQ(rig.chain().latency.load(), 64);
  // A second refresh with an unchanged latency reports the same total.
  EXPECT_EQ(rig.chain().refreshLatency(), 64) << "an unchanged latency keeps the delay line";
  rig.push(makeFrame(at(256), 256, 1.0f));
  ASSERT_TRUE(rig.waitOutputs(2));
  // Within the current run the old alignment of zero latency still applies: the full block comes
  // out at its own position.
  EXPECT_EQ(rig.decoded()[1].position, 256) << "the run goes on with its old alignment";
  EXPECT_EQ(rig.decoded()[1].frames, 256);
  rig.push(makeFrame(at(0, 1), 256, 1.0f));
  ASSERT_TRUE(rig.waitOutputs(3));
  EXPECT_EQ(rig.decoded()[2].position, 0);
  // The reset from the new epoch applies the 64 samples: 256 - 64 = 192 frames.
  EXPECT_EQ(rig.decoded()[2].frames, 192);
}

TEST(Chain, AbsurdLatencyIsClamped) {
  ChainRig rig;
  FakePluginOptions huge, negative;
  huge.latency = INT_MAX;
  negative.latency = -5;
  TestSlot a = makeSlot("a", huge), b = makeSlot("b", huge), c = makeSlot("c", negative);
  rig.setSlots({a, b, c});
  // Each huge latency is clamped to kMaxSlotLatency and the negative one to 0.
  constexpr int32_t kTotal = 2 * Chain::kMaxSlotLatency;
  EXPECT_EQ(rig.chain().latency.load(), kTotal);
  // Delay lines hold latency + 1 samples.
  EXPECT_EQ(a.slot->delayL.size(), static_cast<size_t>(Chain::kMaxSlotLatency) + 1);
  EXPECT_EQ(c.slot->latency, 0);
  EXPECT_EQ(c.slot->delayL.size(), 1u);
  // The clamped total is swallowed like any other latency.
  constexpr int kBlock = 4096;
  // Pushes just past the total; a first output of a full 4096 frames needs the clamped total to be
  // a multiple of 4096.
  for (int k = 0; k <= kTotal / kBlock; ++k) rig.push(makeFrame(at(k * kBlock), kBlock, 1.0f));
  ASSERT_TRUE(rig.waitOutputs(1));
  test::OutputFrame f = rig.decoded()[0];
  EXPECT_EQ(f.position, 0);
  EXPECT_EQ(f.frames, kBlock);
}

TEST(Chain, SetSlotsSizesBuffersBeforeTheSlotGoesLive) {
  ChainRig rig;
  FakePluginOptions o;
  o.latency = 100;
  TestSlot a = makeSlot("a", o);
  rig.setSlots({a});
  EXPECT_EQ(a.slot->latency, 100);
  EXPECT_EQ(a.slot->delayL.size(), 101u);
  EXPECT_EQ(a.slot->delayR.size(), 101u);
  // Dry buffers are sized for the largest block, 4096 samples.
  EXPECT_EQ(a.slot->dryL.size(), 4096u);
  EXPECT_EQ(a.slot->dryR.size(), 4096u);
  EXPECT_EQ(rig.chain().slots(), SlotList{a.slot});
  // Installing an empty list empties slots() and brings the latency to 0.
  rig.setSlots({});
  EXPECT_TRUE(rig.chain().slots().empty());
  EXPECT_EQ(rig.chain().latency.load(), 0);
}

TEST(Chain, ReleasedSlotsGoThroughTheHook) {
  auto live = std::make_shared<std::atomic<int>>(0);
  std::mutex m;
  std::vector<SlotList> handedOver;
  std::thread::id releasedOn;
  {
    ChainRig::Options options;
    options.release = [&](SlotList list) {
      std::lock_guard<std::mutex> lock(m);
      releasedOn = std::this_thread::get_id();
      handedOver.push_back(std::move(list));
    };
    auto rig = std::make_unique<ChainRig>(options);
    {
      FakePluginOptions o;
      o.liveCounter = live;
      o.editor = true;
      TestSlot a = makeSlot("a", o);
      a.plugin->openEditor("x");
      rig->setSlots({a});
    }
    // A connection thread holds the last reference.
    std::thread connection([r = std::move(rig)]() mutable { r.reset(); });
    const std::thread::id connectionId = connection.get_id();
    connection.join();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(releasedOn, connectionId);
  }
  ASSERT_EQ(handedOver.size(), 1u);
  ASSERT_EQ(handedOver[0].size(), 1u);
  // The hook's list still holds the plug-in, so it outlives the chain.
  EXPECT_EQ(live->load(), 1) << "the plug-in lives until the owner lets go";
  auto* plugin = static_cast<test::FakePlugin*>(handedOver[0][0]->plugin.get());
  // The editor opened before installation is still open in the handed-over plug-in.
  EXPECT_TRUE(plugin->editorOpen.load());
  handedOver.clear();  // here, on the test's own ("main") thread
  EXPECT_EQ(live->load(), 0);
}

TEST(Chain, WithoutAHookSlotsAreReleasedWithTheChain) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    ChainRig rig;
    FakePluginOptions o;
    o.liveCounter = live;
    rig.setSlots({makeSlot("a", o)});
    EXPECT_EQ(live->load(), 1);
  }
  // With no hook, destroying the chain drops the last reference to the plug-in.
  EXPECT_EQ(live->load(), 0);
}

TEST(Chain, WorkerTellsTheRealtimeLayerEachBlockSize) {
  test::FakeRealtimeScheduler os;
  {
    ChainRig::Options options;
    options.scheduler = &os;
    ChainRig rig(options);
    rig.push(makeFrame(at(0), 128));
    rig.push(makeFrame(at(128), 128));
    rig.push(makeFrame(at(256), 256));
    rig.push(std::vector<uint8_t>(10, 1));  // unreadable: sized as 1024
    rig.push(makeFrame(at(512), 256));
    ASSERT_TRUE(rig.waitOutputs(4));
  }
  // Periods in nanoseconds at 48 kHz, reported only when they change: 1024 frames (21333333) at
  // start, 128 (2666666), 256 (5333333), 1024 for the unreadable message, then 256 again.
  EXPECT_EQ(os.policyPeriods(), (std::vector<uint64_t>{21333333, 2666666, 5333333, 21333333, 5333333}));
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A stream flows for the save's gap after its last block, or three of its
// block periods when they are longer: large blocks come seldom.
TEST(Chain, FlowsForTheGapOrThreePeriodsOfItsLastBlock) {
  struct Case {
    int frames;
    double after;  // ms after the block
    // Expected result of flowing with a 100 ms gap.
    bool flowing;
  };
  // At 48 kHz: 128 frames last 2.7 ms, 4096 frames 85 ms.
  const Case cases[] = {{128, 90, true},   {128, 110, false}, {4096, 110, true},
                        {4096, 250, true}, {4096, 260, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.after) + " ms after");
    test::ChainRig rig;
    // Before any block arrives, the chain does not report flowing.
    EXPECT_FALSE(rig.chain().flowing(std::chrono::milliseconds(100))) << "no block yet";
    rig.clock = 1000.0;
    rig.push(test::makeFrame(test::FrameSpec{}, c.frames));
    ASSERT_TRUE(rig.waitOutputs(1));
    rig.clock = 1000.0 + c.after;
    EXPECT_EQ(rig.chain().flowing(std::chrono::milliseconds(100)), c.flowing);
  }
}

}  // namespace
}  // namespace bridge
