#include "server/receive_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

// Reads of assorted sizes and consumption of assorted amounts, against a plain
// string of what is unparsed: the bytes stay in order whether the front is
// moved back or the storage grows, and a fully parsed buffer reads into its
// front again without growing.
TEST(ReceiveBuffer, KeepsUnparsedBytesInOrderAcrossMovesAndGrowth) {
  struct Step {
    size_t room, wrote, consumed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"whole frames", {{64, 64, 64}, {64, 64, 64}, {64, 10, 10}}},
      {"split frame moved to the front", {{64, 64, 50}, {64, 60, 30}, {64, 64, 0}, {64, 64, 100}}},
      {"grows for a large frame", {{16, 16, 0}, {16, 16, 0}, {16, 16, 0}, {100, 100, 148}}},
      {"short reads", {{64, 1, 0}, {64, 0, 0}, {64, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBuffer buffer;
    std::string model;
    unsigned char next = 0;
    for (const Step& step : c.steps) {
      uint8_t* tail = buffer.tail(step.room);
      for (size_t i = 0; i < step.wrote; ++i) {
        tail[i] = next;
        model.push_back(static_cast<char>(next++));
      }
      buffer.commit(step.wrote);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), model);
      buffer.consume(step.consumed);
      model.erase(0, std::min(step.consumed, model.size()));
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), model);
    }
  }
}

TEST(ReceiveBuffer, AParsedBufferReusesItsStorageAndTrimGivesBackAGrownOne) {
  ReceiveBuffer buffer;
  uint8_t* first = buffer.tail(1024);
  buffer.commit(1000);
  buffer.consume(1000);
  EXPECT_EQ(buffer.tail(1024), first) << "the next read lands at the front";
  const size_t capacity = buffer.capacity();
  buffer.commit(1024);
  buffer.consume(1024);
  EXPECT_EQ(buffer.capacity(), capacity);

  buffer.tail(1 << 20);
  buffer.commit(1 << 20);
  buffer.consume((1 << 20) - 3);
  buffer.trim(64 << 10);
  EXPECT_EQ(buffer.capacity(), 3u);
  EXPECT_EQ(buffer.size(), 3u);
  buffer.assign(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "abc");
  buffer.assign(nullptr, 0);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace bridge
