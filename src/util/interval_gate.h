#pragma once
// Lets one caller through per interval, however many threads ask: for notices
// that every connection could otherwise repeat. Any thread.
#include <functional>
#include <mutex>
#include <utility>

#include "util/clock.h"

namespace bridge {

class IntervalGate {
 public:
  // `clock`: monotonic milliseconds; tests pass their own.
  explicit IntervalGate(double intervalMs, std::function<double()> clock = nowMs)
      : intervalMs_(intervalMs), clock_(std::move(clock)) {}

  // True for the first call, then for the first call at least intervalMs after
  // the last call that was let through.
  bool pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_();
    if (passed_ && now - last_ < intervalMs_) return false;
    passed_ = true;
    last_ = now;
    return true;
  }

 private:
  const double intervalMs_;
  const std::function<double()> clock_;
  std::mutex mutex_;
  bool passed_ = false;
  double last_ = 0;
};

}  // namespace bridge
