#include "app/shell/poll_editor_windows.h"

#include <poll.h>

#include <utility>

namespace bridge {

uint64_t PollEditorWindows::addTimer(uint32_t periodMs, std::function<void()> fire) {
  return loop_.addTimer(periodMs, std::move(fire));
}

uint64_t PollEditorWindows::addFd(int fd, uint32_t flags, std::function<void(uint32_t)> ready) {
  short events = 0;
  if (flags & kFdRead) events |= POLLIN;
  if (flags & kFdWrite) events |= POLLOUT;
  return loop_.addWatch(fd, events, [ready = std::move(ready)](short revents) {
    // The same conditions the GLib loop reports for the same events.
    uint32_t met = 0;
    if (revents & (POLLIN | POLLHUP | POLLPRI)) met |= kFdRead;
    if (revents & POLLOUT) met |= kFdWrite;
    if (revents & (POLLERR | POLLNVAL)) met |= kFdError;
    // The loop has already ended this watch.
    if (revents & POLLNVAL) met |= kFdGone;
    ready(met);
  });
}

void PollEditorWindows::remove(uint64_t id) { loop_.remove(id); }

}  // namespace bridge
