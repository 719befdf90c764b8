#include "util/once.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace bridge {
namespace {

using IntOnce = Once<void(int)>;

// Each case acts on `a`, set to a function that records its argument (and,
// given a negative one, calls `a` again from inside), and on `b`, set to one
// that records its argument plus 100.
TEST(Once, RunsItsFunctionAtMostOnce) {
  struct Case {
    const char* name;
    void (*steps)(IntOnce& a, IntOnce& b);
    std::vector<int> seen;
  };
  const Case cases[] = {
      {"called twice", [](IntOnce& a, IntOnce&) { a(1), a(2); }, {1}},
      {"called from inside itself", [](IntOnce& a, IntOnce&) { a(-1), a(2); }, {-1}},
      {"moved", [](IntOnce& a, IntOnce& b) { b = std::move(a), a(1), b(2), b(3); }, {2}},
      {"moved into a new one", [](IntOnce& a, IntOnce&) { IntOnce c(std::move(a)); a(1), c(2), c(3); }, {2}},
      {"taken", [](IntOnce& a, IntOnce&) { auto f = a.take(); a(1), f(2); }, {2}},
      {"reset", [](IntOnce& a, IntOnce&) { a.reset(), a(1); }, {}},
      {"dropped uncalled", [](IntOnce& a, IntOnce&) { IntOnce gone = std::move(a); }, {}},
      {"never set", [](IntOnce& a, IntOnce&) { IntOnce none; none(1), a(2); }, {2}},
      {"each its own", [](IntOnce& a, IntOnce& b) { b(1), a(2), b(3), a(4); }, {101, 2}},
  };
  for (const Case& c : cases) {
    std::vector<int> seen;
    IntOnce a;
    a = IntOnce([&](int v) {
      seen.push_back(v);
      if (v < 0) a(-v);
    });
    IntOnce b([&](int v) { seen.push_back(v + 100); });
    c.steps(a, b);
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_FALSE(a) << c.name;  // every case has used up or given away a's function
  }
}

// Copies handed to an interface that copies its callbacks still share the one
// run; an argument that can only be moved reaches the function.
TEST(Once, SharedCopiesRunItOnce) {
  std::vector<int> seen;
  std::function<void(std::unique_ptr<int>)> first =
      sharedOnce<std::unique_ptr<int>>([&](std::unique_ptr<int> v) { seen.push_back(*v); });
  auto second = first;
  second(std::make_unique<int>(1));
  first(std::make_unique<int>(2));
  second(std::make_unique<int>(3));
  EXPECT_EQ(seen, std::vector<int>{1});
}

}  // namespace
}  // namespace bridge
