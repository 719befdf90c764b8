#pragma once
// Clocks and the process-wide network CPU counter. Any thread. nowMs and
// threadCpuMs are read per audio block: each is one clock read, never allocates,
// locks or blocks.
#include <cstdint>

namespace bridge {

double nowMs();          // monotonic milliseconds; only differences mean anything
int64_t steadyNs();      // the same clock in nanoseconds since its epoch
double threadCpuMs();    // CPU milliseconds of the calling thread
double processCpuMs();   // user + system CPU milliseconds of the whole process
void addNetCpuMs(double ms);  // adds ms, cut toward zero to whole microseconds
double netCpuMs();       // CPU milliseconds spent on network threads so far
// CPU milliseconds the calling thread spent processing audio blocks in a
// chain's stead; a network thread's charge to the counter leaves them out.
void addThreadAudioCpuMs(double ms);
double threadAudioCpuMs();

}  // namespace bridge
