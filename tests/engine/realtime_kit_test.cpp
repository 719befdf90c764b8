// The way to real-time priority for an ordinary user: RealtimeKit asked over a
// private bus that stands in for the system bus, with the direct way refused.
#include "engine/realtime_kit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/realtime_thread.h"
#include "support/test_dir.h"

namespace bridge {
namespace {

using Json = nlohmann::json;

// A child process whose standard output is read line by line; killed and
// reaped when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line it prints; "" when it ends or prints none within 10 s.
  std::string line() {
    std::string text;
    for (char c; out_ >= 0;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1 || ::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The system's scheduler with the direct way refused, as it is for an ordinary
// user without an RLIMIT_RTPRIO allowance (the tests run as root too).
class DirectRefused : public RealtimeScheduler {
 public:
  Timebase timebase() override { return os.timebase(); }
  uint64_t now() override { return os.now(); }
  int setTimeConstraint(uint64_t, uint64_t, uint64_t, bool) override { return EPERM; }
  int setCarrierPriority(int) override { return EPERM; }
  int realtimePriority() override { return os.realtimePriority(); }
  Grant raiseThroughSystem(pid_t thread, int priority, bool carrier) override {
    return os.raiseThroughSystem(thread, priority, carrier);
  }
  int setFifo(pid_t, int) override { return EPERM; }
  void setNormal(pid_t thread) override { os.setNormal(thread); }
  bool sleeping(pid_t thread) override { return os.sleeping(thread); }
  void setInteractive() override { os.setInteractive(); }
  WorkInterval* createWorkInterval(const char* name) override { return os.createWorkInterval(name); }
  bool joinWorkInterval(WorkInterval* i, JoinToken& t) override { return os.joinWorkInterval(i, t); }
  void leaveWorkInterval(WorkInterval* i, const JoinToken& t) override { os.leaveWorkInterval(i, t); }
  void releaseWorkInterval(WorkInterval* i) override { os.releaseWorkInterval(i); }
  int startInterval(WorkInterval* i, uint64_t s, uint64_t d) override { return os.startInterval(i, s, d); }
  void finishInterval(WorkInterval* i) override { os.finishInterval(i); }

 private:
  RealtimeScheduler& os = systemRealtimeScheduler();
};

// A private bus, named as the system bus for this process, with the stand-in
// service on it unless `mode` is empty. Its files go in a folder named `name`.
struct PrivateBus {
  explicit PrivateBus(const std::string& mode, const std::string& name = "bus") {
    const std::filesystem::path dir = test::testDir() / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>";
    daemon = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"});
    address = daemon->line();
    record = dir / "record.jsonl";
    if (!address.empty() && !mode.empty()) {
      service = std::make_unique<Child>(std::vector<std::string>{
          "/usr/bin/python3", KREVLO_ENGINE_TEST_DIR "/realtime_kit_standin.py", address, record.string(), mode});
      ready = service->line() == "ready";
    } else {
      ready = !address.empty();
    }
    // Before any thread of this test reads the environment.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  // What the service was asked, in order.
  std::vector<Json> asked() const {
    std::vector<Json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::unique_ptr<Child> daemon, service;
  std::string address;
  std::filesystem::path record;
  bool ready = false;
};

// A worker's start on a thread of its own: its thread id, what the guard
// counted once the service answered and what it said on standard error.
struct Started {
  pid_t tid = 0;
  RealtimeGuard::Counts counts;
  std::string said;
};

Started startWorker(RealtimeScheduler& os) {
  Started s;
  RealtimeGuard guard(os);
  testing::internal::CaptureStderr();
  std::thread([&] {
    s.tid = gettid();
    RealtimeThread rt(48000.0, os, true, &guard);
    guard.settle();
    s.counts = guard.counts();
  }).join();
  guard.settle();
  s.said = testing::internal::GetCapturedStderr();
  return s;
}

TEST(RealtimeKit, WorkerAskedOnlyWhenTheDirectWayIsRefused) {
  struct Case {
    const char* name;
    const char* service;  // "" for none on the bus
    bool granted;
    const char* why;      // in the line, when not granted
  };
  // Granted first: it checks that this process's RLIMIT_RTTIME is set before
  // the service is asked, which only a process that never asked can show.
  const Case cases[] = {
      {"granted", "grant", true, ""},
      {"refused", "refuse", false, "RealtimeKit refused (told to refuse)"},
      {"absent", "", false, "RealtimeKit is not running ("},
  };
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &before), 0);
  ASSERT_EQ(before.rlim_max, RLIM_INFINITY) << "the test starts without the limit";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus(c.service, c.name);
    ASSERT_TRUE(bus.ready);
    DirectRefused os;
    const Started worker = startWorker(os);
    const std::vector<Json> asked = bus.asked();
    if (c.granted) {
      EXPECT_EQ(worker.counts.way, RealtimeScheduler::Grant::Way::RealtimeKit);
      EXPECT_EQ(worker.counts.realtime, 1);
      EXPECT_EQ(worker.said, "audio threads: real-time priority 20 (through RealtimeKit), 1 of 1\n");
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0]["pid"], ::getpid());
      EXPECT_EQ(asked[0]["thread"], worker.tid) << "the worker's kernel thread id";
      EXPECT_EQ(asked[0]["priority"], 20) << "72 for 1024 frames, capped by the service's maximum";
      EXPECT_EQ(asked[0]["rttime"], (Json{"200000", "200000"})) << "soft and hard, before the call";
    } else {
      EXPECT_EQ(worker.counts.refused, 1);
      EXPECT_EQ(asked.size(), c.service[0] ? 1u : 0u);
      EXPECT_EQ(worker.said.rfind("audio threads: not real-time: SCHED_FIFO refused (Operation not permitted), ", 0),
                0u)
          << worker.said;
      EXPECT_NE(worker.said.find(c.why), std::string::npos) << worker.said;
      EXPECT_NE(worker.said.find("; nice level " + std::to_string(worker.counts.nice) + " instead; see README\n"),
                std::string::npos)
          << worker.said;
    }
  }
}

TEST(RealtimeKit, CarrierAsksOneBelowTheServiceMaximum) {
  PrivateBus bus("grant");
  ASSERT_TRUE(bus.ready);
  DirectRefused os;
  RealtimeGuard guard(os);
  RealtimeGuard::Counts counts;
  pid_t tid = 0;
  std::thread([&] {
    tid = gettid();
    RealtimeGuard::Ticket ticket;
    raiseCarrier(os, guard, ticket);
    guard.settle();
    counts = guard.counts();
    lowerCarrier(os, guard, ticket);
  }).join();
  EXPECT_EQ(counts.way, RealtimeScheduler::Grant::Way::RealtimeKit);
  EXPECT_EQ(counts.priority, 19) << "the workers take the maximum, 20";
  const std::vector<Json> asked = bus.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["thread"], tid);
  EXPECT_EQ(asked[0]["priority"], 19);
}

TEST(RealtimeKit, NoSystemBusIsAnAnswerToo) {
  // A bus address nobody listens at: refused at once, never waited for.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (test::testDir() / "nobody").string()).c_str(), 1);
  const RealtimeKitAnswer answer = askRealtimeKit(gettid(), 70, false);
  EXPECT_FALSE(answer.granted);
  EXPECT_EQ(answer.why.rfind("no system bus (", 0), 0u) << answer.why;
}

}  // namespace
}  // namespace bridge
