// The kernel's real-time limit never ends the process: each way an audio
// thread can run at real-time priority without a pause, in a child process
// whose hard RLIMIT_RTTIME is 200 ms, as RealtimeKit demands. The kernel
// SIGKILLs such a process outright once a thread reaches the hard limit, so
// each case runs in a child of its own, started again from this binary.
//
// SCHED_FIFO is taken directly, so this needs root or an RLIMIT_RTPRIO
// allowance (CI runs as root); without either the cases are skipped. Not
// "threaded": ThreadSanitizer delays signals until an intercepted call, which a
// thread spinning in plug-in code never makes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/realtime_guard.h"
#include "engine/realtime_thread.h"

extern char** environ;

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNoRealtime = 77;  // the child's exit status when SCHED_FIFO is refused

void spinFor(std::chrono::duration<double> length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
  }
}

// The worker's loop with a plug-in that needs `load` times each block's
// duration, fed faster than it can go: it never waits.
void slowerThanRealTime(double load, std::chrono::milliseconds length) {
  RealtimeThread rt(48000.0);
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    rt.begin(128);
    spinFor(std::chrono::duration<double>(load * 128 / 48000.0));
    rt.end();
  }
}

// A connection thread carrying live audio whose socket always has a frame to
// read: poll answers at once and the thread never blocks.
void floodedCarrier(std::chrono::milliseconds length) {
  RealtimeGuard::Ticket ticket;
  raiseCarrier(systemRealtimeScheduler(), RealtimeGuard::system(), ticket);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const char byte = 1;
  if (write(fds[1], &byte, 1) != 1) std::abort();
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) std::abort();
  }
  lowerCarrier(systemRealtimeScheduler(), RealtimeGuard::system(), ticket);
  close(fds[0]);
  close(fds[1]);
}

// Waits, bounded, for the calling thread's policy to become `policy`.
bool policyBecomes(int policy) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == policy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The child's side: one case by name. Exits 0 when the process lived through
// it and the guard slowed a thread; kNoRealtime when it could not take
// SCHED_FIFO at all.
[[noreturn]] void runCase(const std::string& name) {
  rlimit limit{200000, 200000};
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) std::_Exit(2);
  sched_param param{};
  param.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) std::_Exit(kNoRealtime);
  param.sched_priority = 0;
  sched_setscheduler(0, SCHED_OTHER, &param);
  RealtimeGuard& guard = RealtimeGuard::system();
  bool ok = true;
  std::thread audio([&] {
    if (name == "one call spins a second") {
      RealtimeThread rt(48000.0);
      rt.begin(128);
      spinFor(std::chrono::seconds(1));
      rt.end();
      // Caught up: it waits, and gets its priority back.
      ok = policyBecomes(SCHED_FIFO);
    } else if (name == "slower than real time") {
      slowerThanRealTime(1.31, std::chrono::milliseconds(1500));
    } else if (name == "a flooded connection") {
      floodedCarrier(std::chrono::milliseconds(1000));
    } else {
      ok = false;
    }
  });
  audio.join();
  guard.settle();
  const RealtimeGuard::Counts counts = guard.counts();
  std::fprintf(stderr, "%s: slowed %llu time(s)\n", name.c_str(), static_cast<unsigned long long>(counts.slowings));
  std::_Exit(ok && counts.slowings > 0 ? 0 : 1);
}

TEST(RealtimeLimit, NoWayOfRunningWithoutAPauseReachesTheHardLimit) {
  const char* cases[] = {"one call spins a second", "slower than real time", "a flooded connection"};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "QUILLET_RT=", 11) != 0 && std::strncmp(*e, "KREVLO_LIMIT_CASE=", 18) != 0)
        env.emplace_back(*e);
    env.push_back("QUILLET_RT=1");
    env.push_back(std::string("KREVLO_LIMIT_CASE=") + name);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoRealtime) GTEST_SKIP() << "SCHED_FIFO is refused here";
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << " (9: the kernel's hard limit)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "lived, but the guard slowed nothing or the thread never got its priority back";
  }
}

}  // namespace
}  // namespace bridge

// The child runs its case before gtest sees the command line.
namespace {
const bool childCase = [] {
  if (const char* name = std::getenv("KREVLO_LIMIT_CASE")) bridge::runCase(name);
  return false;
}();
}  // namespace
