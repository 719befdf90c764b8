#include "engine/realtime_scheduler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/realtime_kit.h"

namespace bridge {

namespace {

constexpr int kTopPriority = 80;
constexpr int kBottomPriority = 60;
constexpr int kHighestNice = -20;

// RLIMIT_RTPRIO as a ceiling for fifoPriorityFor: 0 when there is none.
int rtprioCeiling() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
}

// SCHED_RESET_ON_FORK keeps a child a plug-in might start from inheriting the
// policy. On Linux pid 0 is the calling thread.
int fifo(pid_t thread, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

// The lowest nice level RLIMIT_NICE lets this user take (its value counts down
// from 20), tried on `thread` when it is lower than the one it has.
int raiseNice(pid_t thread) {
  const pid_t tid = thread != 0 ? thread : gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return 0;
  rlimit limit{};
  int lowest = current;
  if (getrlimit(RLIMIT_NICE, &limit) == 0)
    lowest = limit.rlim_cur == RLIM_INFINITY ? kHighestNice
                                             : std::max(kHighestNice, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)));
  if (lowest < current && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowest) == 0) return lowest;
  return current;
}

class LinuxScheduler : public RealtimeScheduler {
 public:
  Timebase timebase() override { return {1, 1}; }

  uint64_t now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }

  // SCHED_FIFO knows only a priority: the period picks it, computation and
  // constraint have no counterpart. An RLIMIT_RTPRIO allowance caps it, so an
  // unprivileged user's allowance is used rather than refused.
  int setTimeConstraint(uint64_t period, uint64_t, uint64_t, bool) override {
    return fifo(0, fifoPriorityFor(period, rtprioCeiling()));
  }

  int setCarrierPriority(int priority) override { return fifo(0, carrierPriorityUnder(priority, rtprioCeiling())); }

  int setFifo(pid_t thread, int priority) override { return fifo(thread, priority); }

  int realtimePriority() override {
    sched_param param{};
    return sched_getparam(0, &param) == 0 ? param.sched_priority : 0;
  }

  Grant raiseThroughSystem(pid_t thread, int priority, bool carrier) override {
    Grant grant;
    RealtimeKitAnswer answer = askRealtimeKit(thread != 0 ? thread : gettid(), priority, carrier);
    if (answer.granted) {
      grant.way = Grant::Way::RealtimeKit;
      grant.priority = answer.priority;
      return grant;
    }
    grant.why = std::move(answer.why);
    grant.nice = raiseNice(thread);
    return grant;
  }

  // Leaving a real-time policy for the ordinary one is allowed to anyone, as
  // is going back up to the process's nice level (its main thread's).
  void setNormal(pid_t thread) override {
    const pid_t tid = thread != 0 ? thread : gettid();
    sched_param param{};
    (void)sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), processNice);
  }

  // The state letter of /proc/self/task/TID/stat: after the command's closing
  // parenthesis (a command may hold one itself).
  bool sleeping(pid_t thread) override {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'S' || close[2] == 'D');
  }

  // Linux has no quality-of-service classes; an ordinary thread already is the
  // interactive class.
  void setInteractive() override {}

  WorkInterval* createWorkInterval(const char*) override { return nullptr; }
  bool joinWorkInterval(WorkInterval*, JoinToken&) override { return false; }
  void leaveWorkInterval(WorkInterval*, const JoinToken&) override {}
  void releaseWorkInterval(WorkInterval*) override {}
  int startInterval(WorkInterval*, uint64_t, uint64_t) override { return -1; }
  void finishInterval(WorkInterval*) override {}
};

}  // namespace

RealtimeScheduler& systemRealtimeScheduler() {
  static LinuxScheduler scheduler;
  return scheduler;
}

int fifoPriorityFor(uint64_t periodNs, int ceiling) {
  // Two steps down per doubling of the period above 1 ms.
  int priority = kTopPriority;
  for (uint64_t p = periodNs / 1000000; p > 1 && priority > kBottomPriority; p /= 2) priority -= 2;
  priority = std::max(priority, kBottomPriority);
  if (ceiling > 0) priority = std::min(priority, ceiling);
  return priority;
}

int carrierPriorityUnder(int priority, int ceiling) {
  if (ceiling > 0 && priority >= ceiling) priority = ceiling - 1;
  return std::max(priority, 1);
}

}  // namespace bridge
