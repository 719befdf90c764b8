#pragma once
// Rules shared by all formats. Pure; any thread; independent of the process locale.
#include <cstdint>
#include <string>

namespace bridge {

// Whether a read-only parameter's name marks it as a gain-reduction meter.
bool isGainReductionName(const std::string& name);

// The decibel value in a parameter's display text ("-4.5 dB", "GR: 3.0dB"); NaN
// when the text names no dB value.
float parseDb(const std::string& text);

// The failure text for a plug-in that will not run at `sampleRate`, given in
// whole hertz: "the plug-in refused 48000 Hz".
std::string refusedRateText(double sampleRate);

// What a tail without end counts as.
inline constexpr double kEndlessTailSeconds = 10.0;

// A tail the plug-in reported in samples, in seconds at `sampleRate`;
// `endless` is the format's mark for a tail without end.
double tailSecondsOf(uint32_t samples, uint32_t endless, double sampleRate);

}  // namespace bridge
