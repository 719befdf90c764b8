#pragma once
// Timers and descriptor watches on GLib's default main context, each under an
// id of ours, that end with their owner: none can call into an owner that is
// gone. The application loop and the editor windows keep theirs here.
//
// A removed source is never dispatched again, also when removed from inside
// its own callback; that callback (and what it holds) lives until it returns.
//
// Threads: main thread only, the one that runs the default context.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>

namespace bridge {

class GlibSources {
 public:
  GlibSources() = default;
  ~GlibSources();
  GlibSources(const GlibSources&) = delete;
  GlibSources& operator=(const GlibSources&) = delete;

  // Calls `fire` after `ms` milliseconds and, when `repeat`, every `ms` after
  // that. One that does not repeat is removed just before its call.
  uint64_t addTimer(guint ms, bool repeat, std::function<void()> fire);
  // Calls `ready` with what the descriptor reports (an invalid descriptor is
  // reported too) whenever it meets `condition`, until removed. `ready` is
  // given the watch's own id, to remove it by.
  uint64_t addFd(int fd, GIOCondition condition, std::function<void(uint64_t id, GIOCondition met)> ready);
  // Ends one; an id that has ended already is ignored.
  void remove(uint64_t id);
  // Ends every one, as the destructor does.
  void clear();

  size_t size() const { return sources_.size(); }

 private:
  uint64_t attach(GSource* source, uint64_t id);

  uint64_t next_ = 1;
  std::map<uint64_t, GSource*> sources_;
};

}  // namespace bridge
