#pragma once
// Real-time priority from RealtimeKit, the system service that grants it to an
// ordinary user's threads on a desktop where the user has no RLIMIT_RTPRIO
// allowance of their own (org.freedesktop.RealtimeKit1 on the system bus).
//
// Threads: any thread, and it may wait: it opens a private connection to the
// system bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's socket), reads the
// service's limits and asks, all within one deadline. For a thread's start
// only, never its real-time path. It lowers the process's RLIMIT_RTTIME, as the
// service demands before it grants anything.
#include <sys/types.h>

#include <string>

namespace bridge {

struct RealtimeKitAnswer {
  bool granted = false;
  int priority = 0;  // the priority asked for, after the service's cap
  std::string why;   // why not, when not granted
};

// Asks for `thread` (a kernel thread id of this process) at `priority`, capped
// by the service's MaxRealtimePriority, or one below that cap for a `carrier`
// (carrierPriorityUnder). Before asking, RLIMIT_RTTIME is set, soft and hard,
// to the service's RTTimeUSecMax unless it is already within it.
RealtimeKitAnswer askRealtimeKit(pid_t thread, int priority, bool carrier, int timeoutMs = 2000);

}  // namespace bridge
