/*
 * Checks ParamDirtySet: marks out of range are dropped, duplicates collapse, and take hands each
 * marked index over once, in ascending order, clearing what it found. A second test has writers
 * mark indices while a reader drains them, checking that no update is lost.
 */
#include "util/param_dirty_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace bridge {
namespace {

std::vector<size_t> takeAll(ParamDirtySet& set) {
  std::vector<size_t> out;
  set.take([&](size_t i) { out.push_back(i); });
  return out;
}

TEST(ParamDirtySet, TakesEachMarkedIndexOnceInOrder) {
  struct Case {
    size_t size;
    std::vector<size_t> marks;
    std::vector<size_t> taken;
  };
  // Marks at or past size are dropped (1000 and 65 when size is 65); the pairs 63/64 and 127/128
  // sit either side of multiples of 64.
  const Case cases[] = {
      {0, {0, 5}, {}},
      {1, {0, 0, 0}, {0}},
      {64, {63, 0, 63}, {0, 63}},
      {65, {64, 1, 65, 1000}, {1, 64}},
      {3000, {2999, 128, 127, 64, 63}, {63, 64, 127, 128, 2999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ParamDirtySet set(c.size);
    EXPECT_FALSE(set.any());
    for (size_t m : c.marks) set.mark(m);
    EXPECT_EQ(set.any(), !c.taken.empty());
    EXPECT_EQ(takeAll(set), c.taken);
    EXPECT_FALSE(set.any());
    EXPECT_TRUE(takeAll(set).empty()) << "a take clears what it found";
  }
}

// Writers mark a value they stored first; whatever the interleaving, the
// reader ends up with every index and the last value written to it.
TEST(ParamDirtySet, NoMarkOrValueIsLostBetweenThreads) {
  constexpr size_t kParams = 200;
  constexpr int kWriters = 4, kRounds = 2000;
  ParamDirtySet set(kParams);
  std::vector<std::atomic<int>> values(kParams);
  for (auto& v : values) v.store(-1);
  std::vector<int> seen(kParams, -1);
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Writer 1 in round 2 writes index (1+8)%200 = 9 with value 9; for any one index, later
        // rounds store larger values.
        const size_t index = static_cast<size_t>(w + r * kWriters) % kParams;
        values[index].store(r * kWriters + w, std::memory_order_relaxed);
        set.mark(index);
      }
      done.fetch_add(1);
    });
  const auto drain = [&] {
    set.take([&](size_t i) { seen[i] = values[i].load(std::memory_order_relaxed); });
  };
  while (done.load() < kWriters) drain();
  for (std::thread& t : writers) t.join();
  drain();
  for (size_t i = 0; i < kParams; ++i) EXPECT_EQ(seen[i], values[i].load()) << "parameter " << i;
}

}  // namespace
}  // namespace bridge
