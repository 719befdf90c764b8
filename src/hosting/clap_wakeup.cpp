#include "hosting/clap_wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "util/clock.h"

namespace bridge {


ClapWakeup::ClapWakeup(RunOnMain runOnMain) : runOnMain_(std::move(runOnMain)) {
  eventFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd failed");
  try {
    thread_ = std::thread(&ClapWakeup::run, this);
  } catch (...) {
    ::close(eventFd_);
    throw;
  }
}

ClapWakeup::~ClapWakeup() {
  stop_.store(true);
  signal();
  if (thread_.joinable()) thread_.join();
  ::close(eventFd_);
}

void ClapWakeup::add(const void* key, std::function<void()> service) {
  entries_.push_back(Entry{key, std::move(service)});
}

void ClapWakeup::remove(const void* key) {
  std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
}

void ClapWakeup::signal() {
  now_.store(true);
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
}

void ClapWakeup::signalAt(int64_t steadyNs) {
  int64_t due = dueNs_.load();
  while (steadyNs < due)
    if (dueNs_.compare_exchange_weak(due, steadyNs)) {
      // Earlier than what the thread waits for: it must look again.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
      return;
    }
}

void ClapWakeup::run() {
  for (;;) {
    int timeoutMs = -1;
    if (const int64_t due = dueNs_.load(); due != INT64_MAX) {
      const int64_t left = due - steadyNs();
      // Rounded up: woken early, the thread would only wait again.
      timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    pollfd p{eventFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) continue;
    if (ready > 0 && (p.revents & POLLIN)) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(eventFd_, &count, sizeof count);
    }
    if (stop_.load()) return;
    bool post = now_.exchange(false);
    int64_t due = dueNs_.load();
    // Served only if no earlier time came in meanwhile; one that did is seen
    // on the next turn.
    if (due != INT64_MAX && due <= steadyNs() && dueNs_.compare_exchange_strong(due, INT64_MAX)) post = true;
    if (!post || !runOnMain_) continue;
    // Held weakly: the last owner may go before the job runs.
    runOnMain_([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serviceAll();
    });
  }
}

void ClapWakeup::serviceAll() {
  // A service may add or remove entries (a plug-in destroyed from its own
  // callback), so it works on a copy of the keys and looks each up again.
  std::vector<const void*> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  for (const void* key : keys) {
    for (const Entry& e : entries_) {
      if (e.key != key) continue;
      std::function<void()> service = e.service;
      service();
      break;
    }
  }
}

}  // namespace bridge
