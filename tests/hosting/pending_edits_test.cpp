#include "hosting/pending_edits.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace bridge {
namespace {

using Taken = std::vector<std::pair<size_t, double>>;

Taken takeAll(PendingEdits& edits) {
  Taken taken;
  edits.take([&](size_t index, double value) { taken.emplace_back(index, value); });
  return taken;
}

TEST(PendingEdits, TheLatestValueOfEachOnceAndWhatIsKeptAgain) {
  PendingEdits edits(130);
  EXPECT_FALSE(edits.any());
  edits.put(129, 0.25);
  edits.put(3, 0.5);
  edits.put(129, 0.75);  // the latest wins
  edits.put(130, 1.0);   // outside: ignored
  EXPECT_TRUE(edits.any());
  EXPECT_EQ(takeAll(edits), (Taken{{3, 0.5}, {129, 0.75}}));
  EXPECT_EQ(takeAll(edits), Taken{}) << "taken once";

  edits.put(64, 0.125);
  Taken first;
  edits.take([&](size_t index, double value) {
    first.emplace_back(index, value);
    edits.keep(index);  // no room this time
  });
  EXPECT_EQ(first, (Taken{{64, 0.125}}));
  edits.put(64, 0.0625);  // newer than the kept one
  EXPECT_EQ(takeAll(edits), (Taken{{64, 0.0625}}));
}

// An edit is owed from its put until the block that took it has returned,
// also one that lands between the taker's look and its take.
TEST(PendingEdits, OwedUntilTheBlockThatTookItHasReturned) {
  PendingEdits edits(4);
  EXPECT_FALSE(edits.owed());
  edits.put(1, 0.5);
  EXPECT_TRUE(edits.owed()) << "waiting";
  uint64_t mark = edits.puts();
  takeAll(edits);
  EXPECT_TRUE(edits.owed()) << "taken, the block not returned";
  edits.applied(mark);
  EXPECT_FALSE(edits.owed());

  // A block that finds nothing waiting changes nothing.
  mark = edits.puts();
  EXPECT_FALSE(edits.any());
  edits.put(2, 0.25);  // lands between the look and the take
  EXPECT_EQ(takeAll(edits), (Taken{{2, 0.25}}));
  EXPECT_TRUE(edits.owed()) << "taken in the window";
  edits.applied(mark);
  EXPECT_TRUE(edits.owed()) << "counted after the block's mark: owed until a later block returns";
  mark = edits.puts();
  takeAll(edits);
  edits.applied(mark);
  EXPECT_FALSE(edits.owed());

  // One kept for lack of room waits on.
  edits.put(3, 1.0);
  mark = edits.puts();
  edits.take([&](size_t index, double) { edits.keep(index); });
  edits.applied(mark);
  EXPECT_TRUE(edits.owed());
}

}  // namespace
}  // namespace bridge
