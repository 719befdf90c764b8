#include "engine/realtime_guard.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/realtime_thread.h"

namespace bridge {

namespace {

enum State : int { kFree, kNormal, kAsking, kRealtime, kRefused, kSlowed };

// A slowed thread's first wait before it gets its priority back, the most that
// wait grows to while it keeps running over, and how soon after a restore a
// new slowing counts as running over again.
constexpr int64_t kFirstBackOffMs = 1000;
constexpr int64_t kLongestBackOffMs = 32000;
constexpr int64_t kRelapseMs = 10000;
// How often slowed threads are looked at, and the report's quiet time.
constexpr int kCheckMs = 100;
constexpr int64_t kReportGapMs = 1000;

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct RealtimeGuard::Slot {
  RealtimeGuard* owner = nullptr;
  std::atomic<pid_t> tid{0};
  std::atomic<uint32_t> generation{0};
  std::atomic<int> state{kFree};
  std::atomic<int> priority{0};
  std::atomic<int> way{static_cast<int>(RealtimeScheduler::Grant::Way::Direct)};
  std::atomic<bool> carrier{false};
  std::atomic<int64_t> slowedAtMs{0};
  // The guard's thread's, but reset by enroll on a free slot.
  std::atomic<int64_t> backOffMs{kFirstBackOffMs};
  std::atomic<int64_t> restoredAtMs{0};
};

namespace {

// The signal handler's view: the guard that handles SIGXCPU, the limits it
// keeps, and the slot of the thread the handler runs on.
std::atomic<RealtimeGuard*> handlingGuard{nullptr};
std::atomic<uint64_t> armedSoft{RLIM_INFINITY};
std::atomic<uint64_t> armedHard{RLIM_INFINITY};
thread_local RealtimeGuard::Slot* ownSlot = nullptr;

}  // namespace

// Async-signal-safe: system calls and atomics only.
void RealtimeGuard::slowSlot(Slot& slot, pid_t thread) {
  sched_param param{};
  (void)sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
  slot.slowedAtMs.store(monotonicMs());
  int expected = kRealtime;
  if (!slot.state.compare_exchange_strong(expected, kSlowed)) {
    expected = kAsking;
    slot.state.compare_exchange_strong(expected, kSlowed);
  }
  slot.owner->slowings_.fetch_add(1);
}

// The kernel sends SIGXCPU to the thread that reached the soft limit, unless
// that thread blocks the signal. The handler slows the thread it runs on;
// when that thread is no real-time audio thread of ours (so not the one
// running over), it slows every real-time audio thread instead, so that the
// hard limit is never reached either way. The kernel raised the soft
// limit by a second as it sent the signal: it goes back where it was kept.
void onRealtimeLimit(int) {
  const int saved = errno;
  if (RealtimeGuard* guard = handlingGuard.load()) {
    rlimit limit{};
    limit.rlim_cur = armedSoft.load();
    limit.rlim_max = armedHard.load();
    if (limit.rlim_cur != RLIM_INFINITY) (void)setrlimit(RLIMIT_RTTIME, &limit);
    RealtimeGuard::Slot* mine = ownSlot;
    const int mineWas = mine != nullptr ? mine->state.load() : kFree;
    if (mine != nullptr && (mineWas == kRealtime || mineWas == kAsking)) {
      RealtimeGuard::slowSlot(*mine, 0);
    } else {
      for (int i = 0; i < RealtimeGuard::kSlots; ++i) {
        RealtimeGuard::Slot& slot = guard->slots_[i];
        const int state = slot.state.load();
        if (state == kRealtime || state == kAsking) RealtimeGuard::slowSlot(slot, slot.tid.load());
      }
    }
    const uint64_t one = 1;
    (void)!write(guard->wakeFd_, &one, sizeof one);
  }
  errno = saved;
}

RealtimeGuard& RealtimeGuard::system() {
  // Never destroyed: audio threads may still leave while statics go.
  static RealtimeGuard* guard = new RealtimeGuard(systemRealtimeScheduler(), true);
  return *guard;
}

RealtimeGuard::RealtimeGuard(RealtimeScheduler& scheduler, bool handleSignal)
    : scheduler_(scheduler), handleSignal_(handleSignal), slots_(new Slot[kSlots]) {
  for (int i = 0; i < kSlots; ++i) slots_[i].owner = this;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    delete[] slots_;
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  if (handleSignal_) {
    // The newest such guard handles the signal (a test's, over the process's)
    // until it goes.
    previous_ = handlingGuard.exchange(this);
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = onRealtimeLimit;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      return sigaction(SIGXCPU, &action, nullptr) == 0;
    }();
    (void)installed;
    arm();
  }
  thread_ = std::thread([this] { run(); });
}

RealtimeGuard::~RealtimeGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  RealtimeGuard* self = this;
  handlingGuard.compare_exchange_strong(self, previous_);
  close(wakeFd_);
  delete[] slots_;
}

void RealtimeGuard::arm() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return;
  const rlim_t soft = softLimitFor(limit.rlim_max);
  armedHard.store(limit.rlim_max);
  armedSoft.store(soft);
  if (limit.rlim_cur > soft) {
    limit.rlim_cur = soft;
    (void)setrlimit(RLIMIT_RTTIME, &limit);
  }
}

RealtimeGuard::Ticket RealtimeGuard::enroll(bool carrier) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    if (slot.state.load() != kFree) continue;
    slot.tid.store(gettid());
    slot.carrier.store(carrier);
    slot.priority.store(0);
    slot.backOffMs.store(kFirstBackOffMs);
    slot.restoredAtMs.store(0);
    slot.state.store(kNormal);
    ownSlot = &slot;
    return Ticket{i, slot.generation.load()};
  }
  refused_.fetch_add(1);
  why_ = "more than " + std::to_string(kSlots) + " audio threads";
  return Ticket{};
}

void RealtimeGuard::leave(Ticket ticket) {
  if (!ticket.valid()) {
    refused_.fetch_sub(1);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[ticket.slot];
  if (slot.generation.load() != ticket.generation) return;
  if (ownSlot == &slot) ownSlot = nullptr;
  slot.generation.fetch_add(1);
  slot.tid.store(0);
  const bool counted = slot.state.exchange(kFree) != kNormal;
  // One thread fewer is a change to say.
  if (counted) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void RealtimeGuard::grantedDirectly(Ticket ticket, int priority) {
  if (!ticket.valid()) return;
  Slot& slot = slots_[ticket.slot];
  slot.priority.store(priority);
  slot.way.store(static_cast<int>(RealtimeScheduler::Grant::Way::Direct));
  int state = slot.state.load();
  if (state != kSlowed) slot.state.store(kRealtime);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);  // the report follows
}

bool RealtimeGuard::slowed(Ticket ticket) const {
  return ticket.valid() && slots_[ticket.slot].state.load() == kSlowed;
}

void RealtimeGuard::ask(Ticket ticket, int priority, bool carrier, int directRefusal) {
  if (!ticket.valid()) return;
  slots_[ticket.slot].state.store(kAsking);
  post(Request{Request::Kind::Ask, ticket.slot, ticket.generation, priority, carrier, directRefusal, 0});
}

void RealtimeGuard::lower(Ticket ticket) {
  if (!ticket.valid()) return;
  post(Request{Request::Kind::Lower, ticket.slot, ticket.generation, 0, false, 0, 0});
}

void RealtimeGuard::post(Request request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void RealtimeGuard::settle() {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = ++settleAsked_;
  }
  post(Request{Request::Kind::Settle, -1, 0, 0, false, 0, ticket});
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [&] { return settleDone_ >= ticket || stop_; });
}

RealtimeGuard::Counts RealtimeGuard::counts() const {
  Counts c;
  for (int i = 0; i < kSlots; ++i) {
    const Slot& slot = slots_[i];
    const int state = slot.state.load();
    if (state == kFree || state == kNormal) continue;
    ++c.threads;
    if (state == kRealtime) {
      ++c.realtime;
      const int priority = slot.priority.load();
      if (priority > c.priority) {
        c.priority = priority;
        c.way = static_cast<RealtimeScheduler::Grant::Way>(slot.way.load());
      }
    } else if (state == kRefused) {
      ++c.refused;
    } else if (state == kSlowed) {
      ++c.slowed;
    } else if (state == kAsking) {
      ++c.asking;
    }
  }
  const int unenrolled = refused_.load();
  c.threads += unenrolled;
  c.refused += unenrolled;
  c.slowings = slowings_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  c.why = why_;
  c.nice = nice_;
  return c;
}

void RealtimeGuard::run() {
  int timeout = -1;
  for (;;) {
    pollfd fd{wakeFd_, POLLIN, 0};
    (void)poll(&fd, 1, timeout);
    uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
    std::deque<Request> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      batch.swap(requests_);
    }
    uint64_t settledUpTo = 0;
    for (const Request& request : batch) {
      if (request.kind == Request::Kind::Settle)
        settledUpTo = request.settleTicket;
      else
        handle(request);
    }
    timeout = restoreSlowed();
    report(settledUpTo != 0);
    if (settledUpTo != 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        settleDone_ = settledUpTo;
      }
      settled_.notify_all();
    }
    // A report held back by its quiet time is said when that ends.
    if (pendingReport_ && (timeout < 0 || timeout > kCheckMs)) timeout = kCheckMs;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settleDone_ = settleAsked_;
  }
  settled_.notify_all();
}

void RealtimeGuard::handle(const Request& request) {
  Slot& slot = slots_[request.slot];
  if (slot.generation.load() != request.generation) return;
  const pid_t tid = slot.tid.load();
  if (request.kind == Request::Kind::Lower) {
    slot.state.store(kNormal);
    scheduler_.setNormal(tid);
    return;
  }
  if (slot.state.load() != kAsking) return;  // lowered or slowed meanwhile
  RealtimeScheduler::Grant grant = scheduler_.raiseThroughSystem(tid, request.priority, request.carrier);
  if (grant.way == RealtimeScheduler::Grant::Way::RealtimeKit) {
    // The service lowered the hard limit before it granted: keep the soft
    // one below it from now on.
    if (handleSignal_ && handlingGuard.load() == this) arm();
    slot.priority.store(grant.priority);
    slot.way.store(static_cast<int>(grant.way));
    int expected = kAsking;
    slot.state.compare_exchange_strong(expected, kRealtime);
  } else {
    slot.state.store(kRefused);
    std::lock_guard<std::mutex> lock(mutex_);
    why_ = grant.why;
    if (request.directRefusal != 0)
      why_ = RealtimeThread::directRefused(request.directRefusal) + ", " + grant.why;
    nice_ = grant.nice;
  }
  // The thread may have left while the service was asked; its id may then
  // name no thread, or a new one, which must not keep the priority.
  if (slot.generation.load() != request.generation && grant.way == RealtimeScheduler::Grant::Way::RealtimeKit)
    scheduler_.setNormal(tid);
}

int RealtimeGuard::restoreSlowed() {
  const int64_t now = monotonicMs();
  int next = -1;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    if (slot.state.load() != kSlowed) continue;
    const uint32_t generation = slot.generation.load();
    const int64_t due = slot.slowedAtMs.load() + slot.backOffMs.load();
    // A thread that waits has caught up: its priority back now means its next
    // wake-up, already real-time, starts the kernel's count from nothing.
    if (now < due || !scheduler_.sleeping(slot.tid.load())) {
      next = kCheckMs;
      continue;
    }
    // Running over again soon after the last restore: wait longer next time.
    const int64_t restoredAt = slot.restoredAtMs.load();
    slot.backOffMs.store(restoredAt != 0 && slot.slowedAtMs.load() - restoredAt < kRelapseMs
                             ? std::min(slot.backOffMs.load() * 2, kLongestBackOffMs)
                             : kFirstBackOffMs);
    slot.restoredAtMs.store(now);
    const pid_t tid = slot.tid.load();
    const auto way = static_cast<RealtimeScheduler::Grant::Way>(slot.way.load());
    bool back = false;
    if (way == RealtimeScheduler::Grant::Way::Direct) {
      back = scheduler_.setFifo(tid, slot.priority.load()) == 0;
    } else {
      const RealtimeScheduler::Grant grant =
          scheduler_.raiseThroughSystem(tid, slot.priority.load(), slot.carrier.load());
      back = grant.way == RealtimeScheduler::Grant::Way::RealtimeKit;
    }
    if (slot.generation.load() != generation) {
      if (back) scheduler_.setNormal(tid);
      continue;
    }
    int expected = kSlowed;
    if (back)
      slot.state.compare_exchange_strong(expected, kRealtime);
    else
      next = kCheckMs;  // tried again after the next back-off
    if (!back) slot.slowedAtMs.store(now);
  }
  return next;
}

void RealtimeGuard::report(bool force) {
  const Counts c = counts();
  std::string line;
  using Way = RealtimeScheduler::Grant::Way;
  if (c.threads == 0) {
    pendingReport_ = false;
    return;
  }
  if (c.asking != 0) return;  // said once the answer is in
  if (c.realtime == 0 && c.slowed == 0) {
    RealtimeScheduler::Grant grant;
    grant.way = Way::Nice;
    grant.why = c.why;
    grant.nice = c.nice;
    line = RealtimeThread::describe(grant);
  } else {
    if (c.realtime == 0) {
      line = "audio threads: none real-time";
    } else {
      RealtimeScheduler::Grant grant;
      grant.way = c.way;
      grant.priority = c.priority;
      line = RealtimeThread::describe(grant);
    }
    line += ", " + std::to_string(c.realtime) + " of " + std::to_string(c.threads);
    if (c.refused != 0) line += "; " + std::to_string(c.refused) + " refused: " + c.why;
    if (c.slowed != 0) {
      line += "; " + std::to_string(c.slowed) + " at normal priority after running " +
              std::to_string(static_cast<unsigned long long>(armedSoft.load()) / 1000) + " ms without a pause";
    }
  }
  if (line == said_) {
    pendingReport_ = false;
    return;
  }
  const int64_t now = monotonicMs();
  if (!force && !said_.empty() && now - saidAtMs_ < kReportGapMs) {
    pendingReport_ = true;
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  said_ = line;
  saidAtMs_ = now;
  pendingReport_ = false;
}

}  // namespace bridge
