#pragma once
// The application loop without a toolkit: the main queue, timers on a given
// clock, and descriptors, all in one poll. Besides the shell's own timers and
// watches it serves ones that their users end by id: plug-ins' run-loop timers
// and descriptor watches, which must stop the moment a plug-in lets go.
//
// Threads: post from any thread (it only reaches the MainQueue); everything
// else on the thread that runs the loop.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "app/shell/event_loop.h"
#include "platform/dispatch/main_queue.h"

namespace bridge {

class PollLoop : public EventLoop {
 public:
  // The queue must outlive the loop; `clockMs` is bridge::nowMs unless a test
  // moves time by hand.
  explicit PollLoop(MainQueue& queue, std::function<double()> clockMs = {});

  void post(Job job) override;
  void after(double ms, Job job) override;
  void every(double ms, Job job) override;
  void quit() override;

  // Calls `readable` whenever fd polls readable (or hung up, or invalid: the
  // callback finds out by reading). It may unwatch itself.
  void watch(int fd, std::function<void()> readable);
  void unwatch(int fd);

  // Calls `fire` every `periodMs` milliseconds (at least 1) until removed.
  // Returns its id; ids are never 0 and never reused.
  uint64_t addTimer(double periodMs, Job fire);
  // Calls `ready` with poll's revents whenever fd meets one of `events`
  // (POLLERR and POLLHUP are always watched). A descriptor that is no longer
  // open (POLLNVAL) ends the watch before that call, its last, so a closed
  // descriptor is never polled again. Returns its id.
  uint64_t addWatch(int fd, short events, std::function<void(short revents)> ready);
  // Drops a timer or watch of the two above at once: its callback never runs
  // again, also when removed from inside it. Unknown ids: nothing.
  void remove(uint64_t id);
  // How many timers and watches of the two above are live.
  size_t removables() const;

  // Runs the timers that are due, then queued jobs (a bounded batch of them,
  // so the descriptors are polled again soon however much is queued). Returns whether
  // anything ran.
  bool runReady();
  // Milliseconds until the next timer is due (0 when one is late), or -1.
  int nextTimeoutMs() const;
  // Runs until quit, sleeping in poll in between. Returns 0 once quit, or the
  // errno of a poll that failed for a reason other than a signal: the loop
  // cannot wait any more, and the caller ends the program.
  int run();
  bool quitting() const { return quit_; }

 private:
  struct Timer {
    double intervalMs = 0.0;  // 0: once
    Job job;
    uint64_t id = 0;  // 0: not removable (after, every)
  };
  using TimerKey = std::pair<double, uint64_t>;
  struct Watch {
    uint64_t id;
    int fd;
    short events;
    bool byFd;  // one of watch(): unwatch(fd) ends it, and POLLNVAL does not
    std::function<void(short)> ready;
  };
  MainQueue& queue_;
  std::function<double()> clock_;
  // Due time and a sequence number, so equal due times keep their order.
  std::map<TimerKey, Timer> timers_;
  uint64_t nextSeq_ = 0;
  // Where each removable timer is due now.
  std::map<uint64_t, TimerKey> timerKeys_;
  std::vector<Watch> watches_;
  uint64_t nextId_ = 1;
  bool quit_ = false;
};

}  // namespace bridge
