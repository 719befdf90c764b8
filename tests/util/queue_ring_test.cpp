#include "util/queue_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace bridge {
namespace {

// The ring against std::deque over pushes and pops that wrap its front past
// the end of the array before it grows, so growth must unwrap it in order.
TEST(QueueRing, KeepsOrderAcrossWrapsAndGrowth) {
  struct Case {
    size_t initial;
    int pushesPerRound, popsPerRound, rounds;
  };
  const Case cases[] = {{1, 1, 1, 50}, {4, 3, 2, 40}, {16, 5, 5, 30}, {2, 7, 3, 20}};
  for (const Case& c : cases) {
    QueueRing<std::unique_ptr<int>> ring(c.initial);
    std::deque<int> model;
    int next = 0;
    for (int r = 0; r < c.rounds; ++r) {
      for (int i = 0; i < c.pushesPerRound; ++i) {
        ring.push_back(std::make_unique<int>(next));
        model.push_back(next++);
      }
      for (int i = 0; i < c.popsPerRound && !model.empty(); ++i) {
        ASSERT_EQ(*ring.front(), model.front()) << "initial " << c.initial << " round " << r;
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
    }
    for (; !model.empty(); model.pop_front(), ring.pop_front()) ASSERT_EQ(*ring.front(), model.front());
    EXPECT_TRUE(ring.empty());
  }
}

}  // namespace
}  // namespace bridge
