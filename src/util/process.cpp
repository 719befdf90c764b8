#include "util/process.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "util/clock.h"

extern char** environ;

namespace bridge {

namespace {

constexpr int kLowPriorityNice = 10;

// The child leads a process group of its own; everything it started there
// (a plug-in's licence checker, crash reporter or shell) goes with it. The
// leader is reaped last: until then its id cannot be reused for a new group.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The forked child until exec. Another thread may have held a lock at the
// fork, so only async-signal-safe calls: no allocation, no stdio. An errno
// written to `report` tells the parent the child never ran; exec closes
// `report` (close-on-exec), so end of file tells it the child runs.
[[noreturn]] void startChild(char* const* argv, int report, pid_t parent, bool lowPriority) {
  int failed = 0;
  // The child dies with the program, however the program ends (SIGKILL, the
  // out-of-memory killer), where nothing of ours runs to kill it. The signal
  // comes when the forking thread ends; runProcess keeps that thread waiting
  // until the child is reaped, so it ends early only with the whole program.
  // A parent that died before the prctl would never send it: check.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed = errno;
  if (!failed && ::getppid() != parent) ::_exit(127);
  // Its own process group, so a Ctrl-C meant for the program does not reach it
  // (a helper killed that way would be recorded as a crashed plug-in), and an
  // empty signal mask, so it does not inherit signals that the program blocks
  // for its own signal handling.
  sigset_t none;
  sigemptyset(&none);
  if (!failed && (::setpgid(0, 0) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)) failed = errno;
  // Standard input and output are /dev/null: a plug-in that reads its input
  // while the program runs in a terminal would be stopped by SIGTTIN, and one
  // that writes to a closed pipe would die by SIGPIPE. Errors still reach the
  // program's standard error.
  const int modes[2] = {O_RDONLY, O_WRONLY};
  for (int target = 0; target < 2 && !failed; ++target) {
    const int fd = ::open("/dev/null", modes[target]);
    if (fd < 0 || ::dup2(fd, target) < 0) failed = errno;
    if (fd >= 0 && fd != target) ::close(fd);
  }
  if (!failed && lowPriority) ::setpriority(PRIO_PROCESS, 0, kLowPriorityNice);
  if (!failed) {
    ::execve(argv[0], argv, environ);
    failed = errno;
  }
  while (::write(report, &failed, sizeof failed) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

int runProcess(const std::vector<std::string>& argv, int timeoutMs, const ProcessOptions& options) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // fork, not posix_spawn: the death signal can only be asked for between fork and exec.
  const pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) startChild(args.data(), report[1], parent, options.lowPriority);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int childError = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got != 0) {
    killAndReap(pid);
    return -1;
  }

  double deadline = nowMs() + timeoutMs;
  for (;;) {
    // Looked at without reaping, so the group can be ended first.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      // Nothing is known about the child any more; make sure it is not left behind.
      killAndReap(pid);
      return -1;
    }
    if (info.si_pid == pid) {
      // What it left running goes too; a stopped child would otherwise stay
      // stopped forever, holding its files.
      killAndReap(pid);
      if (info.si_code == CLD_EXITED) return info.si_status & 0xff;
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -2;
      return -1;
    }
    if (options.progress && options.progress()) deadline = nowMs() + timeoutMs;
    if (nowMs() > deadline || timeoutMs <= 0) {
      killAndReap(pid);
      return -3;
    }
    if (options.cancel && options.cancel->load()) {
      killAndReap(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string selfPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string raw(buf);
  char* canon = ::realpath(raw.c_str(), nullptr);
  if (!canon) return raw;
  std::string out(canon);
  ::free(canon);
  return out;
}

}  // namespace bridge
