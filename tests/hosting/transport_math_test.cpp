/*
 * Tests turning a transport's sample position into seconds, quarter notes and bar length, the bar
 * index taken from those, and a saturating double to int64 conversion. Besides plain signatures,
 * the cases feed non-positive denominators, positions before zero, and zero, negative or infinite
 * tempo, rate and timeline, where results fall back to zero rather than infinity or NaN.
 */
#include "hosting/transport_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace bridge {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// timeline, tempo, signature, then the rate when not 48 kHz.
Transport at(double timeline, double tempo, int32_t num, int32_t den, double rate = 48000.0) {
  // Both flags are false; the tables vary only position, tempo, signature and rate.
  return Transport{timeline, tempo, num, den, false, false, rate};
}

TEST(TimelinePosition, Table) {
  struct Case {
    const char* name;
    Transport in;
    double seconds, quarters, barLength, bar;
  };
  // Six eight: 96000 samples at 48 kHz is 2 s, 120 bpm makes 4 quarters, a bar is 6 × 4/8 = 3
  // quarters, so bar floor(4/3) = 1; before the start, −2 quarters over 4 floors to bar −1. In the
  // last row the quarters overflow to infinity and are reported as 0.
  const Case cases[] = {
      {"four four", at(96000, 120, 4, 4), 2.0, 4.0, 4.0, 1.0},
      {"six eight", at(96000, 120, 6, 8), 2.0, 4.0, 3.0, 1.0},
      {"seven sixteen", at(48000, 60, 7, 16), 1.0, 1.0, 1.75, 0.0},
      {"denominator one", at(480000, 120, 4, 1), 10.0, 20.0, 16.0, 1.0},
      {"denominator zero counts as one", at(480000, 120, 4, 0), 10.0, 20.0, 16.0, 1.0},
      {"negative denominator counts as one", at(480000, 120, 4, -8), 10.0, 20.0, 16.0, 1.0},
      {"before the start", at(-48000, 120, 4, 4), -1.0, -2.0, 4.0, -1.0},
      {"just before the start", at(-1, 120, 4, 4), -1.0 / 48000, -2.0 / 48000, 4.0, -1.0},
      {"zero tempo", at(96000, 0, 4, 4), 2.0, 0.0, 4.0, 0.0},
      {"negative tempo", at(96000, -120, 4, 4), 2.0, -4.0, 4.0, -1.0},
      {"infinite tempo", at(96000, kInf, 4, 4), 2.0, 0.0, 4.0, 0.0},
      {"zero rate", at(96000, 120, 4, 4, 0.0), 0.0, 0.0, 4.0, 0.0},
      {"negative rate", at(96000, 120, 4, 4, -48000.0), 0.0, 0.0, 4.0, 0.0},
      {"infinite rate", at(96000, 120, 4, 4, kInf), 0.0, 0.0, 4.0, 0.0},
      {"infinite timeline", at(-kInf, 120, 4, 4), 0.0, 0.0, 4.0, 0.0},
      {"huge timeline", at(1e300, 120, 4, 4), 1e300 / 48000, 1e300 / 48000 * 2, 4.0, std::floor(1e300 / 48000 / 2)},
      {"quarters overflow", at(1e300, 1e300, 4, 4), 1e300 / 48000, 0.0, 4.0, 0.0},
  };
  for (const Case& c : cases) {
    const TimelinePosition p = timelinePosition(c.in);
    EXPECT_DOUBLE_EQ(p.seconds, c.seconds) << c.name;
    EXPECT_DOUBLE_EQ(p.quarters, c.quarters) << c.name;
    EXPECT_DOUBLE_EQ(p.barLength, c.barLength) << c.name;
    // The bar is derived from the computed quarters and bar length, so this column checks both
    // together.
    EXPECT_DOUBLE_EQ(barIndex(p.quarters, p.barLength), c.bar) << c.name;
  }
}

TEST(TimelinePosition, NoBarsWithoutAPositiveNumerator) {
  for (int32_t num : {0, -3}) EXPECT_LE(timelinePosition(at(96000, 120, num, 4)).barLength, 0.0) << num;
}

// 9223372036854775807.0 is stored as 2^63, past INT64_MAX, so it clamps; −2^63 is exact and gives
// INT64_MIN itself, and 2^53 converts exactly.
TEST(SaturatedInt64, Table) {
  const std::pair<double, int64_t> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {42.0, 42},
      {-42.0, -42},
      {9007199254740992.0, 9007199254740992},
      {9223372036854775807.0, INT64_MAX},  // rounds up to 2^63
      {1e300, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {-1e300, INT64_MIN},
      {kInf, 0},
      {-kInf, 0},
      {std::nan(""), 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(saturatedInt64(in), out) << in;
}

}  // namespace
}  // namespace bridge
