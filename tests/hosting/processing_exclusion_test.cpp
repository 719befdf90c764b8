#include "hosting/processing_exclusion.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// All on one thread: the main thread's hold is taken and left by hand around
// the audio thread's calls.
TEST(OwedReset, DoneAtOnceOrByTheNextBlockThatEnters) {
  ProcessingExclusion exclusion;
  OwedReset owed;
  int resets = 0;
  auto resetNow = [&] { ++resets; };

  owed.reset(exclusion, resetNow);
  EXPECT_EQ(resets, 1) << "free: done at once";
  EXPECT_TRUE(exclusion.tryEnter()) << "and the exclusion left again";
  owed.settle(resetNow);
  EXPECT_EQ(resets, 1) << "nothing owed";
  exclusion.leave();

  exclusion.enter();  // the main thread is inside
  owed.reset(exclusion, resetNow);
  owed.reset(exclusion, resetNow);
  EXPECT_EQ(resets, 1) << "taken: owed, not waited for";
  EXPECT_FALSE(exclusion.tryEnter()) << "a refused reset leaves the main thread's hold alone";
  exclusion.leave();

  ASSERT_TRUE(exclusion.tryEnter());
  owed.settle(resetNow);
  owed.settle(resetNow);
  EXPECT_EQ(resets, 2) << "owed twice, done once";
  exclusion.leave();

  exclusion.enter();
  owed.reset(exclusion, resetNow);
  exclusion.leave();
  owed.reset(exclusion, resetNow);
  EXPECT_EQ(resets, 3);
  ASSERT_TRUE(exclusion.tryEnter());
  owed.settle(resetNow);
  EXPECT_EQ(resets, 3) << "a reset done since pays what was owed";
  exclusion.leave();
}

}  // namespace
}  // namespace bridge
