/*
 * Text rules every format shares. The names are compared in ASCII lower case, and decibel texts
 * are read with a private C numeric locale, so a comma-decimal user locale does not change them.
 */
#include "hosting/plugin_rules.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>

namespace bridge {

namespace {

std::string asciiLower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Display texts come from plug-ins in C notation ("-4.5"); a user's comma-decimal
// locale must not change how they read.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool isGainReductionName(const std::string& name) {
  const std::string n = asciiLower(name);
  // "GR Meter" matches through the "gr " prefix, while "Grain" does not, since it lacks the space.
  return n.find("reduction") != std::string::npos || n.find("compression amount") != std::string::npos ||
         n == "gr" || n.rfind("gr ", 0) == 0;
}

float parseDb(const std::string& text) {
  const std::string t = asciiLower(text);
  if (t.size() < 2 || t.find("db") == std::string::npos) return NAN;
  size_t i = 0;
  while (i < t.size() && !((t[i] >= '0' && t[i] <= '9') || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  const char* start = t.c_str() + i;
  char* end = nullptr;
  float v = strtof_l(start, &end, cLocale());
  if (end == start) return NAN;
  return v;
}

std::string refusedRateText(double sampleRate) {
  char rate[64];
  // Truncated before printing, so 44100.9 reads 44100 rather than being rounded up to 44101.
  std::snprintf(rate, sizeof rate, "%.0f", std::trunc(sampleRate));
  return std::string("the plug-in refused ") + rate + " Hz";
}

double tailSecondsOf(uint32_t samples, uint32_t endless, double sampleRate) {
  // Checked before dividing, so the format's endless mark never turns into a huge finite tail.
  // 48000 samples at 48000 Hz give 1.0.
  if (samples == endless) return kEndlessTailSeconds;
  return samples / sampleRate;
}

}  // namespace bridge
