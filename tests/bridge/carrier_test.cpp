// A connection's thread runs at real-time priority only while it carries an
// authenticated session's live audio.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "bridge_fixture.h"
#include "engine/realtime_thread.h"
#include "support/audio_frames.h"
#include "support/fake_realtime_scheduler.h"

namespace bridge::test {
namespace {

using Names = std::vector<std::string>;

// One thread that runs a connection's handler calls in order, as the server's
// connection thread does; run returns once the call has.
class ConnectionThread {
 public:
  ConnectionThread() : thread_([this] { serve(); }) {}
  ~ConnectionThread() {
    run({});
    thread_.join();
  }

  // An empty job ends the thread.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool last = !job;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    if (!last) changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!job) return;
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::thread thread_;
};

TEST_F(BridgeTest, OnlyAnAuthenticatedLiveAudioConnectionRunsAtRealTimePriority) {
  struct Case {
    const char* name;
    bool pairs;
    const char* track;  // asked for a chain
    bool audio;         // sends frames to it
    bool raised;
  };
  const Case cases[] = {
      {"never authenticates", false, "a", true, false},
      {"sends only text", true, "a", false, false},
      {"only renders", true, "render:a", true, false},
      {"plays", true, "a", true, true},
  };
  make("123456");
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeScheduler os;
    RealtimeGuard guard(os);
    probe().setRealtime(&os, &guard);
    ConnectionThread thread;
    ServerHandlers handlers = probe().handlers();
    auto connection = std::make_shared<FakeConnection>(++id);
    const auto text = [&](const Json& message) {
      thread.run([&] { handlers.onText(connection, message.dump()); });
      queue.drain();
    };
    thread.run([&] { handlers.onOpen(connection); });
    queue.drain();
    if (c.pairs) text(Json{{"t", "pair"}, {"code", "123456"}, {"name", "Test"}});
    text(Json{{"t", "chain"}, {"track", c.track}, {"slots", Json::array()}});
    text(Json{{"t", "ping"}, {"at", 1}});
    ASSERT_EQ(probe().routeCount(id), c.pairs ? 1u : 0u);
    if (c.audio) {
      for (int32_t i = 0; i < 3; ++i)
        thread.run([&] { handlers.onBinary(connection, makeFrame(FrameSpec{.position = 128 * i}, 128)); });
    }
    EXPECT_EQ(os.names(), c.raised ? Names{"carrier"} : Names{}) << "once, however many frames";
    thread.run([&] { handlers.onClose(connection); });
    queue.drain();
    EXPECT_EQ(os.names(), c.raised ? (Names{"carrier", "normal"}) : Names{}) << "back to normal at the close";
    for (std::thread::id caller : os.threads()) EXPECT_EQ(caller, thread.id()) << "the connection's own thread";
    if (c.raised) {
      EXPECT_EQ(os.calls()[0].a, uint64_t{kCarrierPriority});
    }
    EXPECT_EQ(guard.counts().threads, 0) << "the thread left the guard at the close";
  }
}

// A session whose last live chain goes is lowered at once, by the guard's
// thread, not when its connection ends: a page that goes on to render must
// not do so at real-time priority. A live chain later raises it again.
TEST_F(BridgeTest, ASessionLeftWithoutALiveChainGoesBackToNormalAtOnce) {
  make("123456");
  FakeRealtimeScheduler os;
  RealtimeGuard guard(os);
  probe().setRealtime(&os, &guard);
  ConnectionThread thread;
  ServerHandlers handlers = probe().handlers();
  auto connection = std::make_shared<FakeConnection>(1);
  const auto text = [&](const Json& message) {
    thread.run([&] { handlers.onText(connection, message.dump()); });
    queue.drain();
  };
  int32_t position = 0;
  const auto play = [&](uint16_t stream) {
    thread.run([&] { handlers.onBinary(connection, makeFrame(FrameSpec{.stream = stream, .position = position}, 128)); });
    position += 128;
  };
  pid_t carrier = 0;
  thread.run([&] {
    carrier = gettid();
    handlers.onOpen(connection);
  });
  queue.drain();
  text(Json{{"t", "pair"}, {"code", "123456"}, {"name", "Test"}});
  text(Json{{"t", "chain"}, {"track", "a"}, {"slots", Json::array()}});
  play(1);
  EXPECT_EQ(os.names(), Names{"carrier"});
  EXPECT_EQ(guard.counts().realtime, 1);

  text(Json{{"t", "unchain"}, {"track", "a"}});
  guard.settle();
  ASSERT_EQ(os.names(), (Names{"carrier", "normal"})) << "lowered as the live chain went";
  EXPECT_EQ(os.calls()[1].thread, carrier) << "by its kernel thread id, from the guard's thread";
  EXPECT_EQ(guard.counts().realtime, 0);

  text(Json{{"t", "chain"}, {"track", "render:b"}, {"slots", Json::array()}});
  for (int i = 0; i < 3; ++i) play(2);
  EXPECT_EQ(os.names(), (Names{"carrier", "normal"})) << "a render is fed at normal priority";

  text(Json{{"t", "chain"}, {"track", "c"}, {"slots", Json::array()}});
  play(3);
  EXPECT_EQ(os.names(), (Names{"carrier", "normal", "carrier"})) << "a live chain raises it again";
  thread.run([&] { handlers.onClose(connection); });
  queue.drain();
  EXPECT_EQ(os.names().back(), "normal");
  EXPECT_EQ(guard.counts().threads, 0);
}

// A session's only live chain may process a block on the connection thread
// when its worker is idle; once the session has a second chain, every block
// goes to its chain's worker, so that the chains run side by side.
TEST_F(BridgeTest, OnlyASessionsSoleChainRunsOnTheConnectionThread) {
  make("123456");
  ConnectionThread thread;
  ServerHandlers handlers = probe().handlers();
  auto connection = std::make_shared<FakeConnection>(1);
  const auto text = [&](const Json& message) {
    thread.run([&] { handlers.onText(connection, message.dump()); });
    queue.drain();
  };
  thread.run([&] { handlers.onOpen(connection); });
  queue.drain();
  text(Json{{"t", "pair"}, {"code", "123456"}, {"name", "Test"}});
  text(Json{{"t", "chain"}, {"track", "a"}, {"slots", Json::array()}});
  int32_t position = 0;
  size_t sent = 0;
  const auto play = [&] {
    thread.run([&] { handlers.onBinary(connection, makeFrame(FrameSpec{.stream = 1, .position = position}, 128)); });
    position += 128;
    ++sent;
    return connection->waitBinaries(sent);
  };
  // The worker may still be finishing the block before; it is idle again
  // once that block is out.
  bool onConnection = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!onConnection && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(play());
    onConnection = connection->binaryThreads().back() == thread.id();
  }
  EXPECT_TRUE(onConnection) << "a sole chain's idle worker never let the connection thread process";

  text(Json{{"t", "chain"}, {"track", "b"}, {"slots", Json::array()}});
  ASSERT_EQ(probe().routeCount(1), 2u);
  const size_t before = sent;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(play());
  const std::vector<std::thread::id> threads = connection->binaryThreads();
  for (size_t i = before; i < threads.size(); ++i) EXPECT_NE(threads[i], thread.id()) << "block " << i;
  thread.run([&] { handlers.onClose(connection); });
  queue.drain();
}

}  // namespace
}  // namespace bridge::test
