#include "app/shell/poll_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "util/clock.h"

namespace bridge {

namespace {
constexpr size_t kJobsPerPass = 256;
}

PollLoop::PollLoop(MainQueue& queue, std::function<double()> clockMs)
    : queue_(queue), clock_(clockMs ? std::move(clockMs) : std::function<double()>(nowMs)) {}

void PollLoop::post(Job job) { queue_.post(std::move(job)); }

void PollLoop::after(double ms, Job job) {
  timers_.emplace(std::make_pair(clock_() + ms, nextSeq_++), Timer{0.0, std::move(job)});
}

void PollLoop::every(double ms, Job job) {
  timers_.emplace(std::make_pair(clock_() + ms, nextSeq_++), Timer{ms, std::move(job)});
}

void PollLoop::quit() { quit_ = true; }

void PollLoop::watch(int fd, std::function<void()> readable) {
  unwatch(fd);
  watches_.push_back({nextId_++, fd, POLLIN, true, [readable = std::move(readable)](short) { readable(); }});
}

void PollLoop::unwatch(int fd) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [fd](const Watch& w) { return w.byFd && w.fd == fd; }),
                 watches_.end());
}

uint64_t PollLoop::addTimer(double periodMs, Job fire) {
  const double period = std::max(1.0, periodMs);
  const uint64_t id = nextId_++;
  const TimerKey key{clock_() + period, nextSeq_++};
  timers_.emplace(key, Timer{period, std::move(fire), id});
  timerKeys_[id] = key;
  return id;
}

uint64_t PollLoop::addWatch(int fd, short events, std::function<void(short)> ready) {
  const uint64_t id = nextId_++;
  watches_.push_back({id, fd, static_cast<short>(events | POLLERR | POLLHUP), false, std::move(ready)});
  return id;
}

void PollLoop::remove(uint64_t id) {
  if (auto it = timerKeys_.find(id); it != timerKeys_.end()) {
    timers_.erase(it->second);
    timerKeys_.erase(it);
    return;
  }
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [id](const Watch& w) { return !w.byFd && w.id == id; }),
                 watches_.end());
}

size_t PollLoop::removables() const {
  return timerKeys_.size() +
         static_cast<size_t>(std::count_if(watches_.begin(), watches_.end(), [](const Watch& w) { return !w.byFd; }));
}

bool PollLoop::runReady() {
  bool ran = false;
  // Only timers due when this pass began: a timer scheduled by one of them for
  // "now" waits for the next pass instead of starving the queue.
  const double now = clock_();
  const uint64_t seqLimit = nextSeq_;
  for (;;) {
    if (quit_) return ran;
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [&](const auto& t) { return t.first.first <= now && t.first.second < seqLimit; });
    if (it == timers_.end()) break;
    double due = it->first.first;
    // The job runs from this copy: removing its own timer inside it frees
    // only the loop's entry.
    Timer timer = std::move(it->second);
    timers_.erase(it);
    if (timer.intervalMs > 0.0) {
      // A repeating timer keeps its beat; beats missed while the loop was busy
      // are skipped, not run in a burst.
      double next = due + timer.intervalMs;
      if (next <= now) next = now + timer.intervalMs;
      const TimerKey key{next, nextSeq_++};
      timers_.emplace(key, Timer{timer.intervalMs, timer.job, timer.id});
      if (timer.id) timerKeys_[timer.id] = key;
    } else if (timer.id) {
      timerKeys_.erase(timer.id);
    }
    timer.job();
    ran = true;
  }
  // One batch per pass: a signal or a typed "quit" is seen between batches,
  // never behind everything that was queued.
  if (queue_.runBatch(kJobsPerPass, [this] { return quit_; }) > 0) ran = true;
  return ran;
}

int PollLoop::nextTimeoutMs() const {
  if (timers_.empty()) return -1;
  double wait = timers_.begin()->first.first - clock_();
  if (wait <= 0.0) return 0;
  return static_cast<int>(std::min(std::ceil(wait), 86400000.0));
}

int PollLoop::run() {
  while (!quit_) {
    runReady();
    if (quit_) break;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // the watch behind each of fds[1...]
    fds.push_back({queue_.fd(), POLLIN, 0});
    for (const Watch& w : watches_) {
      fds.push_back({w.fd, w.events, 0});
      ids.push_back(w.id);
    }
    int timeout = queue_.pending() > 0 ? 0 : nextTimeoutMs();
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (size_t i = 1; i < fds.size() && !quit_; ++i) {
      if (!fds[i].revents) continue;
      // A callback may have ended this watch (or others) meanwhile.
      auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.id == ids[i - 1]; });
      if (it == watches_.end()) continue;
      // A copy: the callback may end its own watch.
      auto callback = it->ready;
      // A descriptor closed behind the loop's back would be reported on every
      // pass: the watch ends, and its owner hears so in this last call.
      if ((fds[i].revents & POLLNVAL) && !it->byFd) watches_.erase(it);
      callback(fds[i].revents);
    }
  }
  return 0;
}

}  // namespace bridge
