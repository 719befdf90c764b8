// The connection's outgoing queue on its own: the order of one sender's frames
// across the ring and the list, a full ring, the writer token and its hand-off,
// many senders at once, and what the audio path allocates.
#include "server/send_queue.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/websocket_frame.h"
#include "support/counting_new.h"

namespace bridge {

// Holds a ring slot claimed and unfilled, as a sender preempted inside put does.
struct SendQueueProbe {
  static SendQueue::Claim claim(SendQueue& q) {
    SendQueue::Claim claimed;
    EXPECT_EQ(q.claim(true, claimed), SendQueue::Put::Queued);
    return claimed;
  }
  static void publish(SendQueue& q, const SendQueue::Claim& claimed, const std::string& payload) {
    uint8_t header[kMaxServerFrameHeader];
    const size_t headerSize = encodeFrameHeader(kWsBinary, payload.size(), header);
    uint8_t* bytes = claimed.bytes;
    std::memcpy(bytes, header, headerSize);
    std::memcpy(bytes + headerSize, payload.data(), payload.size());
    q.publish(claimed, headerSize + payload.size());
  }
  static const uint8_t* storage(SendQueue& q) { return q.ring_.load()->storage; }
};

namespace {

struct Decoded {
  uint8_t opcode = 0;
  std::string payload;
};

// Splits the bytes a socket would carry into whole server frames; false when
// they do not end on a frame boundary or a header is malformed.
bool decodeStream(const std::vector<uint8_t>& bytes, std::vector<Decoded>& out) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 2) return false;
    const uint8_t opcode = bytes[pos] & 0x0F;
    uint64_t length = bytes[pos + 1] & 0x7F;
    size_t header = 2;
    if (length == 126 || length == 127) {
      const size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - pos < 2 + extra) return false;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[pos + 2 + i];
      header += extra;
    }
    if (bytes.size() - pos - header < length) return false;
    out.push_back(Decoded{opcode, std::string(bytes.begin() + pos + header, bytes.begin() + pos + header + length)});
    pos += header + length;
  }
  return true;
}

// What Connection's senders do with a frame the socket does not take at once.
void queueFrame(SendQueue& q, uint8_t opcode, const std::string& payload) {
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  if (opcode == kWsBinary && q.put(opcode, p, payload.size()) != SendQueue::Put::TooLarge) return;
  std::vector<uint8_t> frame;
  q.takeSpare(frame);
  encodeFrame(opcode, p, payload.size(), frame);
  q.pushOwned(std::move(frame), false);
}

// The consumer's turn, as the connection thread takes it: every ready frame
// (at most `limit`) onto `socket`, whole. False when another thread holds the
// token.
bool drain(SendQueue& q, std::vector<uint8_t>& socket, size_t limit = SIZE_MAX) {
  if (!q.beginWriting()) return false;
  SendQueue::Frame f;
  for (size_t n = 0; n < limit && q.next(f); ++n) {
    socket.insert(socket.end(), f.data, f.data + f.size);
    q.wrote(f.size);
    q.done();
  }
  q.releaseWriter();
  return true;
}

std::string payloadOf(size_t size, int index) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return s;
}

TEST(SendQueue, OneSendersFramesLeaveInOrderWhicheverQueueTheyTake) {
  // Slots of 256 bytes: 246 is the largest payload that fits (4-byte header),
  // 300 goes to the list like a text frame does.
  SendQueue q(8, 256);
  ASSERT_TRUE(q.makeRing(0));
  const size_t sizes[] = {0, 1, 125, 126, 246, 300, 7};
  constexpr int kFrames = 200;  // many laps of the ring
  std::vector<uint8_t> socket;
  for (int i = 0; i < kFrames; ++i) {
    queueFrame(q, i % 3 == 0 ? kWsText : kWsBinary, payloadOf(sizes[i % std::size(sizes)], i));
    // The consumer takes four for every four queued, six behind, so the ring
    // wraps with frames of both queues waiting (and never fills).
    if (i >= 9 && i % 4 == 1) {
      ASSERT_TRUE(drain(q, socket, 4));
    }
  }
  ASSERT_TRUE(drain(q, socket));
  EXPECT_TRUE(q.idle());
  EXPECT_EQ(q.pendingBytes(), 0u);
  EXPECT_EQ(q.dropped(), 0u);
  std::vector<Decoded> frames;
  ASSERT_TRUE(decodeStream(socket, frames));
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].opcode, i % 3 == 0 ? kWsText : kWsBinary) << "frame " << i;
    EXPECT_EQ(frames[i].payload, payloadOf(sizes[i % std::size(sizes)], i)) << "frame " << i;
  }
}

TEST(SendQueue, AFullRingDropsAndCountsWithoutGrowing) {
  SendQueue q(4, 64);
  ASSERT_TRUE(q.makeRing(0));
  const uint8_t block[20] = {};
  EXPECT_FALSE(q.ringHalfFull());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Queued);
  EXPECT_TRUE(q.ringHalfFull());
  const uint64_t pending = q.pendingBytes();
  EXPECT_EQ(pending, 4u * (2 + sizeof block));
  EXPECT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Full);
  EXPECT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Full);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.pendingBytes(), pending) << "a dropped frame is not counted as pending";
  // Too large is not a drop: the caller sends it another way.
  uint8_t large[100] = {};
  EXPECT_EQ(q.put(kWsBinary, large, sizeof large), SendQueue::Put::TooLarge);
  EXPECT_EQ(q.dropped(), 2u);

  std::vector<uint8_t> socket;
  ASSERT_TRUE(drain(q, socket));
  std::vector<Decoded> frames;
  ASSERT_TRUE(decodeStream(socket, frames));
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Queued) << "room again once written";
}

// A direct writer whose frame the socket took only in part: the rest leaves
// first, whatever was queued meanwhile, and nobody else writes in between.
TEST(SendQueue, HandOffPutsTheRestFirstAndPassesTheToken) {
  const std::string payload = payloadOf(200, 1);  // 4-byte header
  uint8_t header[kMaxServerFrameHeader];
  const size_t headerSize = encodeFrameHeader(kWsBinary, payload.size(), header);
  ASSERT_EQ(headerSize, 4u);
  const size_t cuts[] = {1, headerSize, headerSize + 3, headerSize + payload.size() - 1};
  for (size_t written : cuts) {
    SCOPED_TRACE(written);
    SendQueue q(8, 256);
    ASSERT_TRUE(q.makeRing(0));
    std::vector<uint8_t> socket;
    ASSERT_TRUE(q.tryAcquireWriter());
    ASSERT_TRUE(q.idle());
    EXPECT_FALSE(q.tryAcquireWriter()) << "one writer at a time";
    EXPECT_FALSE(q.beginWriting()) << "the consumer does not write while another thread does";
    socket.insert(socket.end(), header, header + std::min(written, headerSize));
    if (written > headerSize) socket.insert(socket.end(), payload.begin(), payload.begin() + (written - headerSize));
    // Others queue while the token is held.
    queueFrame(q, kWsBinary, "after");
    queueFrame(q, kWsText, "text after");
    q.handOff(header, headerSize, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), written);
    EXPECT_FALSE(q.tryAcquireWriter()) << "the token went to the consumer";
    EXPECT_TRUE(q.writable());
    EXPECT_EQ(q.pendingBytes(), headerSize + payload.size() - written + 2 + 5 + 2 + 10);
    ASSERT_TRUE(drain(q, socket));
    std::vector<Decoded> frames;
    ASSERT_TRUE(decodeStream(socket, frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(frames[1].payload, "after");
    EXPECT_EQ(frames[2].payload, "text after");
    EXPECT_EQ(q.pendingBytes(), 0u);
    EXPECT_TRUE(q.tryAcquireWriter()) << "free again once the consumer had nothing left";
  }
}

TEST(SendQueue, ReleasingTheTokenSaysWhetherFramesWait) {
  SendQueue q(8, 256);
  ASSERT_TRUE(q.makeRing(0));
  ASSERT_TRUE(q.tryAcquireWriter());
  EXPECT_FALSE(q.releaseWriter()) << "nothing waits";
  ASSERT_TRUE(q.tryAcquireWriter());
  queueFrame(q, kWsBinary, "x");
  EXPECT_FALSE(q.idle()) << "a queued frame must go before a direct one";
  EXPECT_TRUE(q.releaseWriter()) << "the consumer must be woken for the frame queued meanwhile";
  EXPECT_TRUE(q.writable());
}

// writable() is what the connection thread polls for room on the socket by:
// true while next() has nothing would make that poll return at once, pass
// after pass, for as long as a sender is held up between claiming a slot and
// filling it. In each case the frame at the front waits for such a sender;
// "ahead" frames are queued before the claim, "behind" ones after it.
TEST(SendQueue, NothingIsWritableWhileTheFrontWaitsForASenderStillCopying) {
  struct Case {
    const char* name;
    const char* textAhead;   // listed before the claim: may go at once
    const char* textBehind;  // listed after it: waits for it
    const char* binaryBehind;  // a ring frame published after it: waits too
  };
  const Case cases[] = {
      {"claim alone", nullptr, nullptr, nullptr},
      {"text behind the claim", nullptr, "text behind", nullptr},
      {"ring frame behind the claim", nullptr, nullptr, "binary behind"},
      {"text ahead, text behind", "text ahead", "text behind", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue q(8, 256);
    ASSERT_TRUE(q.makeRing(0));
    if (c.textAhead) queueFrame(q, kWsText, c.textAhead);
    const auto held = SendQueueProbe::claim(q);
    if (c.textBehind) queueFrame(q, kWsText, c.textBehind);
    if (c.binaryBehind) queueFrame(q, kWsBinary, c.binaryBehind);

    std::vector<uint8_t> socket;
    if (c.textAhead) {
      EXPECT_TRUE(q.writable()) << "a frame queued before the claim goes now";
      ASSERT_TRUE(drain(q, socket));
    }
    // The connection thread's loop: it polls for room while writable() says
    // so, and writes what next() gives. Each pass that writes nothing is a
    // poll that returned at once; two in a row is a spin.
    int emptyPasses = 0;
    while (q.writable() && emptyPasses < 2) {
      const size_t before = socket.size();
      ASSERT_TRUE(drain(q, socket));
      if (socket.size() == before) ++emptyPasses;
    }
    EXPECT_EQ(emptyPasses, 0) << "the consumer was told to write with nothing it could write";
    EXPECT_FALSE(q.writable());
    EXPECT_FALSE(q.idle()) << "the claimed slot is still queued";

    // The sender finishes: now everything goes, in order.
    SendQueueProbe::publish(q, held, "claimed");
    EXPECT_TRUE(q.writable());
    ASSERT_TRUE(drain(q, socket));
    EXPECT_FALSE(q.writable());
    EXPECT_TRUE(q.idle());
    std::vector<Decoded> frames;
    ASSERT_TRUE(decodeStream(socket, frames));
    std::vector<std::string> expected;
    for (const char* p : {c.textAhead, "claimed", c.textBehind, c.binaryBehind})
      if (p) expected.push_back(p);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frames[i].payload, expected[i]) << "frame " << i;
    EXPECT_EQ(q.pendingBytes(), 0u);
  }
}

// A close frame is the last frame on the socket. Frames a sender queues after
// it (its check of the connection came before the close) are refused; a frame
// whose slot was claimed before it still goes, before it.
TEST(SendQueue, NothingLeavesAfterTheCloseFrame) {
  const std::vector<uint8_t> closeFrame = encodeFrame(kWsClose, reinterpret_cast<const uint8_t*>("\x03\xe8"), 2);
  struct Case {
    const char* name;
    bool claimBeforeClose;  // a sender held up in put across the close
    bool drainBeforeClose;  // the earlier frames are already out
  };
  const Case cases[] = {
      {"close behind queued frames", false, false},
      {"close on an empty queue", false, true},
      {"close while a sender fills its slot", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue q(8, 256);
    ASSERT_TRUE(q.makeRing(0));
    std::vector<uint8_t> socket;
    queueFrame(q, kWsBinary, "before");
    queueFrame(q, kWsText, "text before");
    std::optional<decltype(SendQueueProbe::claim(q))> held;
    if (c.claimBeforeClose) held = SendQueueProbe::claim(q);
    if (c.drainBeforeClose) {
      ASSERT_TRUE(drain(q, socket));
    }
    std::vector<uint8_t> frame = closeFrame;
    q.pushOwned(std::move(frame), true);
    const uint64_t pending = q.pendingBytes();

    const uint8_t block[8] = {};
    EXPECT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Closed);
    EXPECT_EQ(q.put(kWsBinary, block, sizeof block, false), SendQueue::Put::Closed);
    std::vector<uint8_t> text = encodeFrame(kWsText, block, sizeof block);
    q.pushOwned(std::move(text), false);
    EXPECT_FALSE(text.empty()) << "a refused frame stays with its sender";
    std::vector<uint8_t> second = closeFrame;
    q.pushOwned(std::move(second), true);
    EXPECT_EQ(q.pendingBytes(), pending) << "nothing after the close is counted";
    EXPECT_EQ(q.dropped(), 0u) << "a frame after the close is no drop";

    ASSERT_TRUE(q.tryAcquireWriter());
    EXPECT_FALSE(q.idle()) << "a direct writer must not write after the close either";
    q.releaseWriter();
    if (held) SendQueueProbe::publish(q, *held, "claimed before the close");
    ASSERT_TRUE(drain(q, socket));
    EXPECT_FALSE(q.writable());
    EXPECT_FALSE(q.tryAcquireWriter() && q.idle());

    std::vector<Decoded> frames;
    ASSERT_TRUE(decodeStream(socket, frames));
    std::vector<std::string> expected = {"before", "text before"};
    if (held) expected.push_back("claimed before the close");
    ASSERT_EQ(frames.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frames[i].payload, expected[i]) << "frame " << i;
    EXPECT_EQ(frames.back().opcode, kWsClose);
    EXPECT_EQ(q.pendingBytes(), 0u);
  }
}

// Audio workers keep sending while another thread closes: each frame goes out
// before the close frame or is refused, and the close frame ends the stream.
TEST(SendQueue, SendersRacingACloseNeverFollowIt) {
  constexpr int kSenders = 4, kAfterClose = 200;
  SendQueue q(16, 128);
  ASSERT_TRUE(q.makeRing(0));
  std::vector<uint8_t> socket;
  std::atomic<int> sent{0};
  std::atomic<bool> closed{false};
  std::atomic<int> refused{0};
  std::atomic<int> sendersDone{0};

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      // Each goes on until it has tried kAfterClose frames after the close.
      for (int i = 0, after = 0; after < kAfterClose; ++i) {
        const bool wasClosed = closed.load();
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%d %d", s, i);
        const std::string payload(text, static_cast<size_t>(n));
        if (i % 5 == 4) {
          std::vector<uint8_t> frame;
          q.takeSpare(frame);
          encodeFrame(kWsText, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), frame);
          q.pushOwned(std::move(frame), false);
        } else if (q.put(kWsBinary, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) ==
                   SendQueue::Put::Closed) {
          refused.fetch_add(1);
        }
        sent.fetch_add(1);
        if (wasClosed) ++after;
      }
      sendersDone.fetch_add(1);
    });
  std::thread closer([&] {
    while (sent.load() < 400) std::this_thread::yield();
    std::vector<uint8_t> frame = encodeFrame(kWsClose, reinterpret_cast<const uint8_t*>("\x03\xe8"), 2);
    q.pushOwned(std::move(frame), true);
    closed.store(true);
  });
  std::thread consumer([&] {
    while (sendersDone.load() < kSenders) {
      drain(q, socket);
      std::this_thread::yield();
    }
    drain(q, socket);
  });
  for (auto& t : senders) t.join();
  closer.join();
  consumer.join();

  std::vector<Decoded> frames;
  ASSERT_TRUE(decodeStream(socket, frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, kWsClose) << "frames were written after the close frame";
  size_t closes = 0;
  for (const Decoded& f : frames) closes += f.opcode == kWsClose;
  EXPECT_EQ(closes, 1u);
  EXPECT_GE(refused.load(), 1) << "no sender raced the close";
  EXPECT_FALSE(q.writable());
}

// Until makeRing a binary frame goes the way of a text frame; afterwards into
// the ring. While the consumer keeps up, frames take the ring's first slots
// again and again instead of walking all of them, so only those cost memory.
TEST(SendQueueMemory, TheRingComesLateAndItsFirstSlotsAreReused) {
  constexpr size_t kSlotSize = 1024;
  SendQueue q(64, kSlotSize);
  const uint8_t block[100] = {};
  EXPECT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::NoRing);
  ASSERT_TRUE(q.makeRing(0));
  ASSERT_TRUE(q.makeRing(0)) << "a second call keeps the ring";
  const uint8_t* base = SendQueueProbe::storage(q);
  for (size_t inFlight : {1, 3, 7}) {
    SCOPED_TRACE(inFlight);
    size_t highest = 0;
    std::vector<uint8_t> socket;
    for (int round = 0; round < 200; ++round) {  // many laps of the old walk
      for (size_t i = 0; i < inFlight; ++i) ASSERT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Queued);
      ASSERT_TRUE(q.beginWriting());
      SendQueue::Frame f;
      while (q.next(f)) {
        highest = std::max(highest, static_cast<size_t>(f.data - base) / kSlotSize);
        q.wrote(f.size);
        q.done();
      }
      q.releaseWriter();
    }
    EXPECT_LT(highest, inFlight) << "slots past those ever in use at once were written";
    EXPECT_TRUE(q.idle());
    EXPECT_EQ(q.pendingBytes(), 0u);
  }
}

// makeRing brings the slots' pages in off the audio path: at once when the
// ring is made, and for more slots later while senders may be using others.
TEST(SendQueueMemory, MakeRingMakesTheFirstSlotsResidentAndNoMore) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t slotBytes = 4 * page;
  SendQueue q(64, slotBytes);
  auto resident = [&](size_t fromSlot, size_t toSlot) {
    const size_t pages = (toSlot - fromSlot) * slotBytes / page;
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(const_cast<uint8_t*>(SendQueueProbe::storage(q)) + fromSlot * slotBytes, pages * page,
                      in.data()),
              0);
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
  };
  ASSERT_TRUE(q.makeRing(2));
  EXPECT_EQ(resident(0, 2), 2 * slotBytes / page);
  EXPECT_EQ(resident(2, 64), 0u) << "the rest is address space only";
  const uint8_t block[100] = {1};
  ASSERT_EQ(q.put(kWsBinary, block, sizeof block), SendQueue::Put::Queued);  // a slot in use meanwhile
  ASSERT_TRUE(q.makeRing(6));
  EXPECT_EQ(resident(0, 6), 6 * slotBytes / page);
  EXPECT_EQ(resident(6, 64), 0u);
  std::vector<uint8_t> socket;
  ASSERT_TRUE(drain(q, socket));
  std::vector<Decoded> frames;
  ASSERT_TRUE(decodeStream(socket, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, std::string(reinterpret_cast<const char*>(block), sizeof block))
      << "making slots resident leaves a queued frame alone";
}

// Several audio workers (ring), a main thread's text (list), and direct writes
// with hand-offs, against one consumer. The socket is a plain vector that only
// the token's holder touches: under ThreadSanitizer a second writer would show.
TEST(SendQueue, ManySendersOneConsumerKeepEachSendersOrderAndNeverInterleave) {
  constexpr int kSenders = 4, kFrames = 3000;
  SendQueue q(16, 128);
  ASSERT_TRUE(q.makeRing(0));
  std::vector<uint8_t> socket;
  std::atomic<int> sendersDone{0};
  std::atomic<uint64_t> direct{0};

  auto send = [&](int sender, int index) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d %d", sender, index);
    std::string payload(text, static_cast<size_t>(n));
    // Every 9th frame of sender 0 is a text reply from a non-real-time thread.
    const uint8_t opcode = sender == 0 && index % 9 == 0 ? kWsText : kWsBinary;
    if (index % 4 == 0) payload.append(60, '.');  // some sizes past a short read
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    if (q.tryAcquireWriter()) {
      if (q.idle()) {
        uint8_t header[kMaxServerFrameHeader];
        const size_t headerSize = encodeFrameHeader(opcode, payload.size(), header);
        // Every third direct write is taken only in part by the "socket".
        const size_t total = headerSize + payload.size();
        const size_t written = index % 3 == 0 ? total / 2 : total;
        std::vector<uint8_t> bytes(header, header + headerSize);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        socket.insert(socket.end(), bytes.begin(), bytes.begin() + written);
        direct.fetch_add(1);
        if (written < total)
          q.handOff(header, headerSize, p, payload.size(), written);
        else
          q.releaseWriter();
        return;
      }
      q.releaseWriter();
    }
    queueFrame(q, opcode, payload);
  };

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFrames; ++i) send(s, i);
      sendersDone.fetch_add(1);
    });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread consumer([&] {
    for (;;) {
      const bool finished = sendersDone.load() == kSenders;
      drain(q, socket);
      if (finished && q.idle() && !q.writable()) return;
      if (std::chrono::steady_clock::now() > deadline) return;  // only a real hang gets here
      std::this_thread::yield();
    }
  });
  for (auto& t : senders) t.join();
  consumer.join();
  ASSERT_TRUE(q.idle()) << "the consumer gave up before the queue emptied";

  std::vector<Decoded> frames;
  ASSERT_TRUE(decodeStream(socket, frames)) << "a frame was cut or interleaved";
  int last[kSenders] = {-1, -1, -1, -1};
  int texts = 0;
  for (const Decoded& f : frames) {
    int sender = -1, index = -1;
    ASSERT_EQ(std::sscanf(f.payload.c_str(), "%d %d", &sender, &index), 2) << f.payload;
    ASSERT_TRUE(sender >= 0 && sender < kSenders);
    ASSERT_GT(index, last[sender]) << "sender " << sender << " out of order";
    last[sender] = index;
    if (f.opcode == kWsText) ++texts;
  }
  EXPECT_EQ(texts, (kFrames + 8) / 9) << "text replies are never dropped";
  EXPECT_EQ(frames.size() + q.dropped(), static_cast<size_t>(kSenders * kFrames)) << "every frame sent or counted";
  EXPECT_EQ(q.pendingBytes(), 0u);
  EXPECT_GT(direct.load(), 0u);
}

// What an audio worker does per block (a direct write, a handed-off rest, or a
// ring slot) and the consumer's part in it allocate nothing once the queue is
// made.
TEST(SendQueueAllocations, NonePerFrameOnTheSenderOrTheConsumer) {
  SendQueue q(8, 4096);
  ASSERT_TRUE(q.makeRing(0));
  std::vector<uint8_t> block(2048, 0x5A);
  uint8_t header[kMaxServerFrameHeader];
  const size_t headerSize = encodeFrameHeader(kWsBinary, block.size(), header);
  SendQueue::Frame f;
  const uint64_t before = test::threadAllocations();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(q.tryAcquireWriter());
    if (i % 2 == 0) {
      q.handOff(header, headerSize, block.data(), block.size(), 100);
    } else {
      q.releaseWriter();
    }
    ASSERT_EQ(q.put(kWsBinary, block.data(), block.size()), SendQueue::Put::Queued);
    ASSERT_TRUE(q.beginWriting());
    while (q.next(f)) {
      q.wrote(f.size);
      q.done();
    }
    q.releaseWriter();
  }
  EXPECT_EQ(test::threadAllocations() - before, 0u);
  EXPECT_EQ(q.pendingBytes(), 0u);
}

}  // namespace
}  // namespace bridge
