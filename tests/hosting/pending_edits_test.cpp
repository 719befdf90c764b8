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

}  // namespace
}  // namespace bridge
