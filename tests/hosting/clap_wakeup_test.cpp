// The wakeup that carries plug-ins' requests from any thread to the main
// thread: a hand-drained main queue stands for the main thread.
#include "hosting/clap_wakeup.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/main_queue.h"

namespace bridge {
namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct WakeupTest : ::testing::Test {
  // Runs jobs as they come until the services ran `n` times in all; false
  // when none came for far longer than any normal run needs.
  bool servicedTimes(int n) {
    while (services < n) {
      if (!queue.wait(20000)) return false;
      queue.drain();
    }
    return services == n;
  }

  MainQueue queue;
  int services = 0;
  std::shared_ptr<ClapWakeup> wakeup =
      std::make_shared<ClapWakeup>([this](std::function<void()> job) { queue.post(std::move(job)); });
};

// The thread already waits for a time an hour away when an earlier one, or a
// plain signal, comes; each brings its job without that hour.
TEST_F(WakeupTest, AnEarlierTimeOrASignalIsServedWhileALaterTimeWaits) {
  wakeup->add(this, [this] { ++services; });
  constexpr int64_t kHour = 3'600'000'000'000;
  wakeup->signalAt(steadyNs() + kHour);
  wakeup->signalAt(steadyNs() + 1'000'000);
  EXPECT_TRUE(servicedTimes(1));
  wakeup->signalAt(steadyNs() + kHour);
  wakeup->signal();
  EXPECT_TRUE(servicedTimes(2));
  wakeup->signalAt(0);  // already past
  EXPECT_TRUE(servicedTimes(3));
  wakeup->remove(this);
}

}  // namespace
}  // namespace bridge
