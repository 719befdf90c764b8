/*
 * Table tests for the plug-in rule helpers: which parameter names count as gain reduction, how a
 * dB figure is read out of display text, the wording of a refused sample rate, and how a tail
 * length in samples becomes seconds. The dB table runs twice, once as is and once under a
 * comma-decimal locale, to show that reading numbers does not follow the user's locale.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "hosting/plugin_rules.h"

namespace bridge {
namespace {

// By these cases case is ignored and a word after "GR" still passes, while "GR-L", "G R", "Grit",
// plain "Compression" and the empty name fail.
TEST(GainReductionName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"Gain Reduction", true}, {"GR", true},         {"gr", true},          {"GR Left", true},
      {"Compression Amount", true}, {"REDUCTION", true}, {"Noise reduction", true},
      {"Grit", false},          {"GR-L", false},      {"Compression", false}, {"", false},
      {"G R", false},           {"xgr ", false},      {"Gr", true},
  };
  for (const auto& [name, passes] : cases) EXPECT_EQ(isGainReductionName(name), passes) << name;
}

struct DbCase {
  const char* text;
  // NaN cannot equal itself, so these rows are checked with isnan rather than a float compare.
  float db;  // NaN: no value
};

// The number may stand before or after "dB", with a sign, a leading dot or an exponent; "3,5 dB"
// reads as 3 because a comma is never taken as a decimal point.
const DbCase kDbCases[] = {
    {"-4.5 dB", -4.5f},  {"GR: 3.0dB", 3.0f}, {"dB -2", -2.0f},   {"0 dB", 0.0f},     {"+1.5db", 1.5f},
    {"12 %", NAN},       {"dB", NAN},         {"reduction", NAN}, {"d", NAN},        {"", NAN},
    {".5 DB", 0.5f},     {"- dB", NAN},      {"1e2 dB", 100.0f}, {"3,5 dB", 3.0f},
};

void checkDbTable() {
  for (const auto& c : kDbCases) {
    float got = parseDb(c.text);
    if (std::isnan(c.db))
      EXPECT_TRUE(std::isnan(got)) << c.text << " gave " << got;
    else
      EXPECT_FLOAT_EQ(got, c.db) << c.text;
  }
}

TEST(ParseDb, Table) { checkDbTable(); }

TEST(ParseDb, SameUnderCommaDecimalLocale) {
  // A user's locale must not turn "-4.5 dB" into -4.
  const char* old = setlocale(LC_ALL, nullptr);
  // The string setlocale returns may be overwritten by the next setlocale call, so it is copied
  // before switching.
  std::string saved = old ? old : "C";
  if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not generated";
  // Without a comma decimal point the locale run would prove nothing.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  checkDbTable();
  setlocale(LC_ALL, saved.c_str());
}

TEST(RefusedRateText, WholeHertzCutTowardZero) {
  // 44100.9 gives 44100: the rate is truncated, not rounded.
  const std::pair<double, const char*> cases[] = {
      {48000.0, "the plug-in refused 48000 Hz"},
      {44100.9, "the plug-in refused 44100 Hz"},
      {0.0, "the plug-in refused 0 Hz"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(refusedRateText(rate), text) << rate;
}

TEST(TailSecondsOf, Table) {
  struct Case {
    uint32_t samples, endless;
    double rate, seconds;
  };
  // A sample count equal to `endless` means an endless tail; the last row shows the mark is
  // whatever value is passed, not a fixed UINT32_MAX.
  const Case cases[] = {
      {0, UINT32_MAX, 48000.0, 0.0},
      {24000, UINT32_MAX, 48000.0, 0.5},
      {UINT32_MAX, UINT32_MAX, 48000.0, kEndlessTailSeconds},
      {UINT32_MAX - 1, UINT32_MAX, 48000.0, (UINT32_MAX - 1) / 48000.0},
      {7, 7, 48000.0, kEndlessTailSeconds},  // the format's own mark
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(tailSecondsOf(c.samples, c.endless, c.rate), c.seconds) << c.samples;
}

}  // namespace
}  // namespace bridge
