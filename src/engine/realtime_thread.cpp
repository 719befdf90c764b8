/*
 * Prepares each audio thread for real-time work. The constructor flushes denormals, enrolls the
 * thread with a guard, tries the direct policy for a 1024-frame block, then either reports the
 * priority it got, hands a refusal to the guard to ask the service, or reports the refusal itself
 * when there is no guard. applyPolicy turns a block size into a period in scheduler ticks and
 * re-applies it only while the direct way holds. begin and end wrap each block in a work interval
 * instance when the scheduler offers one. raiseCarrier and lowerCarrier give a connection's thread
 * the same treatment at kCarrierPriority.
 */
#include "engine/realtime_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace bridge {

namespace {

constexpr const char* kWorkIntervalName = "Krevlo Bridge chain";

// Denormals cost plug-ins hundreds of cycles per sample in decaying tails.
// Returns the setting it replaced.
unsigned flushDenormals() {
#if defined(__SSE__)
  constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | kFlushToZero | kDenormalsAreZero);
  return saved;
#else
  return 0;
#endif
}

// Once, by the first audio thread to start; at its start, never per block.
void report(RealtimeScheduler& scheduler, const RealtimeScheduler::Grant& grant) {
  // firstToReport flips an atomic flag, so only one thread per scheduler ever prints, whatever its
  // grant.
  if (scheduler.firstToReport()) std::fprintf(stderr, "%s\n", RealtimeThread::describe(grant).c_str());
}

// What the direct way gave: the priority the thread now has.
RealtimeScheduler::Grant direct(RealtimeScheduler& scheduler) {
  RealtimeScheduler::Grant grant;
  grant.way = RealtimeScheduler::Grant::Way::Direct;
  grant.priority = scheduler.realtimePriority();
  return grant;
}

RealtimeGuard* defaultGuard(RealtimeScheduler& scheduler) {
  // Any other scheduler gets no guard, so its threads report for themselves.
  return &scheduler == &systemRealtimeScheduler() ? &RealtimeGuard::system() : nullptr;
}

}  // namespace

std::string RealtimeThread::describe(const RealtimeScheduler::Grant& grant) {
  using Way = RealtimeScheduler::Grant::Way;
  switch (grant.way) {
    case Way::Direct:
      return "audio threads: real-time priority " + std::to_string(grant.priority) + " (SCHED_FIFO)";
    case Way::RealtimeKit:
      return "audio threads: real-time priority " + std::to_string(grant.priority) + " (through RealtimeKit)";
    case Way::Nice:
      return "audio threads: not real-time: " + grant.why + "; nice level " + std::to_string(grant.nice) +
             " instead; see README";
    case Way::Off:
      break;
  }
  // Off, and any value outside the enum, ends here.
  return "audio threads: not real-time: switched off by QUILLET_RT=0";
}

std::string RealtimeThread::directRefused(int refusal) {
  return std::string("SCHED_FIFO refused (") + std::strerror(refusal) + ")";
}

// Unset, or any value other than exactly "0" (such as "00" or "false"), keeps it on.
bool RealtimeThread::enabledFrom(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

bool RealtimeThread::enabled() {
  // A function-local static reads the environment once, on the first call from any thread.
  static const bool on = enabledFrom(std::getenv("QUILLET_RT"));
  return on;
}

RealtimeThread::RealtimeThread(double rate) : RealtimeThread(rate, systemRealtimeScheduler(), enabled()) {}

// A non-positive rate falls back to 48000, so the period in applyPolicy is never zero or negative.
RealtimeThread::RealtimeThread(double rate, RealtimeScheduler& scheduler, bool enabled, RealtimeGuard* guard)
    : rate_(rate > 0.0 ? rate : 48000.0),
      scheduler_(scheduler),
      guard_(guard != nullptr ? guard : defaultGuard(scheduler)),
      enabled_(enabled),
      direct_(enabled) {
  flushDenormals();
  RealtimeScheduler::Grant grant;
  if (!enabled_) {
    scheduler_.setInteractive();
    grant.way = RealtimeScheduler::Grant::Way::Off;
    // A worker kept off for another reason (a render) has nothing to tell.
    if (!RealtimeThread::enabled()) report(scheduler_, grant);
    return;
  }
  // Enrolled before applyPolicy, which asks the guard whether this ticket was slowed.
  if (guard_ != nullptr) ticket_ = guard_->enroll(false);
  // periodFrames_ starts at 0, so 1024 always differs and the policy is applied here; started_ is
  // still false, so the guard is not told twice.
  applyPolicy(1024);
  started_ = true;
  if (direct_) {
    grant = direct(scheduler_);
    if (guard_ != nullptr)
      guard_->grantedDirectly(ticket_, grant.priority);
    else
      report(scheduler_, grant);
  } else if (guard_ != nullptr) {
    // The guard's thread asks the service and says what came of it.
    const RealtimeScheduler::Timebase base = scheduler_.timebase();
    // For 1024 frames at 48000 Hz the period is about 21.3 ms: 21 halves to 10, 5, 2 and 1, four
    // steps, so priority 80 − 8 = 72; the service applies its own cap.
    guard_->ask(ticket_, fifoPriorityFor(periodTicks_ * base.numer / base.denom, 0), false, refusal_);
  } else {
    grant.why = directRefused(refusal_);
    report(scheduler_, grant);
  }
  if (RealtimeScheduler::WorkInterval* interval = scheduler_.createWorkInterval(kWorkIntervalName)) {
    // A failed join releases the interval at once; only a joined one is kept.
    if (scheduler_.joinWorkInterval(interval, joinToken_))
      workgroup_ = interval;
    else
      scheduler_.releaseWorkInterval(interval);
  }
}

RealtimeThread::~RealtimeThread() {
  // A disabled thread never enrolled, so it has no ticket to leave.
  if (guard_ != nullptr && enabled_) guard_->leave(ticket_);
  if (workgroup_ == nullptr) return;
  if (inInterval_) scheduler_.finishInterval(workgroup_);
  scheduler_.leaveWorkInterval(workgroup_, joinToken_);
  scheduler_.releaseWorkInterval(workgroup_);
}

void RealtimeThread::applyPolicy(int frames) {
  // An unchanged size returns at once, so begin costs one comparison per block.
  if (frames == periodFrames_) return;
  periodFrames_ = frames;
  const RealtimeScheduler::Timebase base = scheduler_.timebase();
  const double seconds = frames / rate_;
  // ns × denom / numer, the inverse of the Timebase formula.
  periodTicks_ = static_cast<uint64_t>(base.denom * (seconds * 1e9) / base.numer);
  if (!direct_) return;
  // A thread the guard slowed waits for the guard to give its priority back.
  if (guard_ != nullptr && guard_->slowed(ticket_)) return;
  // A refusal turns the direct way off for good; later sizes then only update the period.
  refusal_ = scheduler_.setTimeConstraint(periodTicks_, periodTicks_ / 2, periodTicks_, true);
  direct_ = refusal_ == 0;
  // A new block size after the start: the guard keeps the new priority.
  if (direct_ && guard_ != nullptr && started_)
    guard_->grantedDirectly(ticket_, scheduler_.realtimePriority());
}

void RealtimeThread::setPeriod(int frames) { applyPolicy(frames); }

void RealtimeThread::begin(int frames) {
  if (!enabled_) return;
  applyPolicy(frames);
  // One instance at a time, due one period from now.
  if (workgroup_ != nullptr && !inInterval_) {
    const uint64_t now = scheduler_.now();
    inInterval_ = scheduler_.startInterval(workgroup_, now, now + periodTicks_) == 0;
  }
}

void RealtimeThread::end() {
  if (!inInterval_) return;
  scheduler_.finishInterval(workgroup_);
  inInterval_ = false;
}

void raiseCarrier(RealtimeScheduler& scheduler, RealtimeGuard& guard, RealtimeGuard::Ticket& ticket) {
  // Only the first raise enrolls, so a carrier raised again keeps its ticket.
  if (!ticket.valid()) ticket = guard.enroll(true);
  if (const int refusal = scheduler.setCarrierPriority(kCarrierPriority); refusal != 0)
    guard.ask(ticket, kCarrierPriority, true, refusal);
  else
    guard.grantedDirectly(ticket, scheduler.realtimePriority());
}

void lowerCarrier(RealtimeScheduler& scheduler, RealtimeGuard& guard, RealtimeGuard::Ticket& ticket) {
  scheduler.setNormal(0);
  guard.leave(ticket);
  // Cleared so the next raiseCarrier enrolls afresh.
  ticket = RealtimeGuard::Ticket{};
}

DenormalsFlushed::DenormalsFlushed() : saved_(flushDenormals()) {}

// Puts back the exact MXCSR value saved at construction; without SSE nothing changes.
DenormalsFlushed::~DenormalsFlushed() {
#if defined(__SSE__)
  _mm_setcsr(saved_);
#endif
}

}  // namespace bridge
