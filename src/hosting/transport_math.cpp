/*
 * Works out seconds, quarter notes and bar length from a Transport, and converts doubles to int64
 * with saturation, keeping non-finite values out of every result.
 */
#include "hosting/transport_math.h"

#include <cmath>

namespace bridge {

TimelinePosition timelinePosition(const Transport& t) {
  TimelinePosition p;
  if (std::isfinite(t.timelineSample) && std::isfinite(t.sampleRate) && t.sampleRate > 0.0)
    p.seconds = t.timelineSample / t.sampleRate;
  p.quarters = p.seconds * t.tempo / 60.0;
  if (!std::isfinite(p.quarters)) p.quarters = 0.0;
  // Zero, one or negative denominators count as 1, so the division never hits zero; 6/8 gives 6 ×
  // 4 / 8 = 3 quarters a bar.
  const int32_t denominator = t.timeSigDenominator < 2 ? 1 : t.timeSigDenominator;
  p.barLength = t.timeSigNumerator * 4.0 / denominator;
  return p;
}

double barIndex(double quarters, double barLength) { return std::floor(quarters / barLength); }

int64_t saturatedInt64(double whole) {
  if (!std::isfinite(whole)) return 0;
  if (whole >= 9223372036854775807.0) return INT64_MAX;
  if (whole <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(whole);
}

}  // namespace bridge
