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
  if (scheduler.firstToReport()) std::fprintf(stderr, "%s\n", RealtimeThread::describe(grant).c_str());
}

// What the system's ways give once the direct one was refused with `refusal`;
// when neither gave real-time priority, why not names both, in the order they
// were tried.
RealtimeScheduler::Grant throughSystem(RealtimeScheduler& scheduler, int priority, bool carrier, int refusal) {
  RealtimeScheduler::Grant grant = scheduler.raiseThroughSystem(priority, carrier);
  if (grant.way == RealtimeScheduler::Grant::Way::Nice)
    grant.why = std::string("SCHED_FIFO refused (") + std::strerror(refusal) + "), " + grant.why;
  return grant;
}

// What the direct way gave: the priority the thread now has.
RealtimeScheduler::Grant direct(RealtimeScheduler& scheduler) {
  RealtimeScheduler::Grant grant;
  grant.way = RealtimeScheduler::Grant::Way::Direct;
  grant.priority = scheduler.realtimePriority();
  return grant;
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
  return "audio threads: not real-time: switched off by QUILLET_RT=0";
}

bool RealtimeThread::enabledFrom(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

bool RealtimeThread::enabled() {
  static const bool on = enabledFrom(std::getenv("QUILLET_RT"));
  return on;
}

RealtimeThread::RealtimeThread(double rate) : RealtimeThread(rate, systemRealtimeScheduler(), enabled()) {}

RealtimeThread::RealtimeThread(double rate, RealtimeScheduler& scheduler, bool enabled)
    : rate_(rate > 0.0 ? rate : 48000.0), scheduler_(scheduler), enabled_(enabled), direct_(enabled) {
  flushDenormals();
  if (!enabled_) {
    scheduler_.setInteractive();
    grant_.way = RealtimeScheduler::Grant::Way::Off;
    // A worker kept off for another reason (a render) has nothing to tell.
    if (!RealtimeThread::enabled()) report(scheduler_, grant_);
    return;
  }
  applyPolicy(1024);
  if (direct_) {
    grant_ = direct(scheduler_);
  } else {
    const RealtimeScheduler::Timebase base = scheduler_.timebase();
    grant_ = throughSystem(scheduler_, fifoPriorityFor(periodTicks_ * base.numer / base.denom, 0), false, refusal_);
  }
  report(scheduler_, grant_);
  if (RealtimeScheduler::WorkInterval* interval = scheduler_.createWorkInterval(kWorkIntervalName)) {
    if (scheduler_.joinWorkInterval(interval, joinToken_))
      workgroup_ = interval;
    else
      scheduler_.releaseWorkInterval(interval);
  }
}

RealtimeThread::~RealtimeThread() {
  if (workgroup_ == nullptr) return;
  if (inInterval_) scheduler_.finishInterval(workgroup_);
  scheduler_.leaveWorkInterval(workgroup_, joinToken_);
  scheduler_.releaseWorkInterval(workgroup_);
}

void RealtimeThread::applyPolicy(int frames) {
  if (frames == periodFrames_) return;
  periodFrames_ = frames;
  const RealtimeScheduler::Timebase base = scheduler_.timebase();
  const double seconds = frames / rate_;
  periodTicks_ = static_cast<uint64_t>(base.denom * (seconds * 1e9) / base.numer);
  if (!direct_) return;
  refusal_ = scheduler_.setTimeConstraint(periodTicks_, periodTicks_ / 2, periodTicks_, true);
  direct_ = refusal_ == 0;
}

void RealtimeThread::setPeriod(int frames) { applyPolicy(frames); }

void RealtimeThread::begin(int frames) {
  if (!enabled_) return;
  applyPolicy(frames);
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

RealtimeScheduler::Grant raiseCarrier(RealtimeScheduler& scheduler) {
  if (const int refusal = scheduler.setCarrierPriority(kCarrierPriority); refusal != 0)
    return throughSystem(scheduler, kCarrierPriority, true, refusal);
  return direct(scheduler);
}

void lowerCarrier(RealtimeScheduler& scheduler) { scheduler.setNormal(); }

DenormalsFlushed::DenormalsFlushed() : saved_(flushDenormals()) {}

DenormalsFlushed::~DenormalsFlushed() {
#if defined(__SSE__)
  _mm_setcsr(saved_);
#endif
}

}  // namespace bridge
