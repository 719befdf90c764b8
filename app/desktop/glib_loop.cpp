#include "app/desktop/glib_loop.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bridge {

namespace {

guint milliseconds(double ms) {
  if (!(ms > 0.0)) return 0;
  return static_cast<guint>(std::min(std::ceil(ms), 86400000.0));
}

}  // namespace

GlibLoop::GlibLoop(MainQueue& queue) : queue_(queue), loop_(g_main_loop_new(nullptr, FALSE)) {
  sources_.addFd(queue_.fd(), G_IO_IN, [this](uint64_t, GIOCondition) { drainQueue(); });
}

GlibLoop::~GlibLoop() {
  sources_.clear();
  g_main_loop_unref(loop_);
}

void GlibLoop::drainQueue() {
  // Only the jobs waiting now: jobs they post run on the next turn, so a job
  // that keeps posting cannot starve drawing, timers and the other sources.
  size_t waiting = queue_.pending();
  for (size_t i = 0; i < waiting && !quit_; ++i)
    if (!queue_.runOne()) break;
  // Clears the eventfd once the queue is empty, so the source goes quiet.
  if (queue_.pending() == 0) queue_.runOne();
}

void GlibLoop::post(Job job) { queue_.post(std::move(job)); }

void GlibLoop::after(double ms, Job job) { sources_.addTimer(milliseconds(ms), false, std::move(job)); }

void GlibLoop::every(double ms, Job job) { sources_.addTimer(std::max(1u, milliseconds(ms)), true, std::move(job)); }

void GlibLoop::quit() {
  quit_ = true;
  g_main_loop_quit(loop_);
}

void GlibLoop::watch(int fd, std::function<void()> readable) {
  unwatch(fd);
  watches_[fd] = sources_.addFd(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                [readable = std::move(readable)](uint64_t, GIOCondition) { readable(); });
}

void GlibLoop::unwatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  sources_.remove(it->second);
  watches_.erase(it);
}

void GlibLoop::run() {
  if (!quit_) g_main_loop_run(loop_);
}

}  // namespace bridge
