#include "util/interval_gate.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace bridge {
namespace {

// The gate against a clock the test moves: the first call passes, then nothing
// until a whole interval after the last call that passed, whichever calls were
// refused in between.
TEST(IntervalGate, OnePassPerInterval) {
  test::ManualClock clock;
  clock.now = 5000;
  IntervalGate gate(60000, clock.fn());
  struct Step {
    double advanceMs;
    bool passes;
  };
  const Step steps[] = {{0, true},     {0, false},  {59999, false}, {1, true},
                        {30000, false}, {29999.5, false}, {0.5, true}, {120000, true}};
  int i = 0;
  for (const Step& s : steps) {
    clock.advance(s.advanceMs);
    EXPECT_EQ(gate.pass(), s.passes) << "step " << i++ << " at " << clock.now;
  }
}

}  // namespace
}  // namespace bridge
