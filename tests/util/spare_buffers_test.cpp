#include "util/spare_buffers.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

std::vector<uint8_t> withCapacity(size_t capacity) {
  std::vector<uint8_t> v(capacity, 7);
  return v;
}

// Only buffers with storage no larger than the largest message are kept, no
// more than the count, and they come back empty with their storage.
TEST(SpareBuffers, KeepsOnlyWhatALaterMessageCanUse) {
  struct Case {
    const char* name;
    size_t capacity;
    bool kept;
  };
  const Case cases[] = {
      {"no storage", 0, false},
      {"small", 16, true},
      {"exactly the largest", 1024, true},
      {"past the largest", 1025, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareBuffers spares(2, 1024);
    std::vector<uint8_t> buffer = withCapacity(c.capacity);
    const uint8_t* storage = buffer.data();
    EXPECT_EQ(spares.keep(buffer), c.kept);
    EXPECT_EQ(buffer.empty(), c.kept || c.capacity == 0) << "a refused buffer is left as it was";
    std::vector<uint8_t> out;
    ASSERT_EQ(spares.take(out), c.kept);
    if (c.kept) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(out.data(), storage);
    }
  }
  SpareBuffers spares(2, 1024);
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> b = withCapacity(8);
    EXPECT_TRUE(spares.keep(b));
  }
  std::vector<uint8_t> third = withCapacity(8);
  EXPECT_FALSE(spares.keep(third)) << "no more than the count";
  EXPECT_EQ(spares.size(), 2u);
}

}  // namespace
}  // namespace bridge
