/*
 * Reads the steady clock, the calling thread's CPU time and the whole process's user plus system
 * CPU time, and keeps two CPU tallies: one shared by all threads for network work and one per
 * thread for audio blocks run by that thread.
 */
#include "util/clock.h"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bridge {

namespace {
// Kept as whole microseconds, so any thread can add with one lock-free integer fetch_add;
// addNetCpuMs(0.0015) adds 1, since 1.5 is cut to 1.
std::atomic<int64_t> netCpuMicros{0};
// Each thread has its own tally, so adding and reading it needs no synchronization and never sees
// another thread's time.
thread_local double audioCpuMs = 0.0;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double nowMs() { return static_cast<double>(steadyNs()) / 1e6; }

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double processCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

void addNetCpuMs(double ms) { netCpuMicros.fetch_add(static_cast<int64_t>(ms * 1000.0)); }

void addThreadAudioCpuMs(double ms) { audioCpuMs += ms; }

double threadAudioCpuMs() { return audioCpuMs; }

double netCpuMs() { return static_cast<double>(netCpuMicros.load()) / 1000.0; }

}  // namespace bridge
