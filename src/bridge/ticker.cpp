#include "bridge/ticker.h"

#include <cstdint>

namespace bridge {

void runTicker(const std::atomic<bool>& stop, const std::function<void()>& sleep,
               const std::function<void()>& postPushes, const std::function<void()>& postTick,
               const std::function<void(const char* what)>& failed) {
  if (stop.load()) return;
  bool failing = false;
  for (uint64_t wakeup = 1;; ++wakeup) {
    sleep();
    try {
      postPushes();
      if (wakeup % kWakeupsPerTick == 0) postTick();
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) failed(e.what());
      failing = true;
    }
    if (stop.load()) return;
  }
}

}  // namespace bridge
