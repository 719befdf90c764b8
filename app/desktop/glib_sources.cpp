/*
 * Wraps GLib timeout and Unix-descriptor sources on the default context under ids counted up from
 * 1, keeping each attached source in a map so that remove and clear can destroy it and drop the
 * reference taken when it was made. Each callback and its id live in a heap record handed to GLib,
 * with a destroy notify that deletes the record when GLib lets go of the source.
 */
#include "app/desktop/glib_sources.h"

#include <glib-unix.h>

#include <utility>

namespace bridge {

namespace {

struct Timer {
  std::function<void()> fire;
  bool repeat = false;
  GlibSources* owner = nullptr;
  uint64_t id = 0;
};

gboolean timerFired(gpointer data) {
  auto* t = static_cast<Timer*>(data);
  // A one-shot timer leaves the map before its job runs, so the job can add, remove or clear
  // sources without meeting its own id still listed.
  if (!t->repeat) t->owner->remove(t->id);
  t->fire();
  return t->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

struct Watch {
  std::function<void(uint64_t, GIOCondition)> ready;
  uint64_t id = 0;
};

gboolean fdReady(gint, GIOCondition met, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->ready(w->id, met);
  return G_SOURCE_CONTINUE;
}

}  // namespace

GlibSources::~GlibSources() { clear(); }

void GlibSources::clear() {
  for (const auto& [id, source] : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  sources_.clear();
}

uint64_t GlibSources::addTimer(guint ms, bool repeat, std::function<void()> fire) {
  GSource* s = g_timeout_source_new(ms);
  const uint64_t id = next_++;
  g_source_set_callback(s, timerFired, new Timer{std::move(fire), repeat, this, id},
                        [](gpointer d) { delete static_cast<Timer*>(d); });
  return attach(s, id);
}

uint64_t GlibSources::addFd(int fd, GIOCondition condition, std::function<void(uint64_t, GIOCondition)> ready) {
  GSource* s = g_unix_fd_source_new(fd, condition);
  const uint64_t id = next_++;
  // fdReady has GLib's Unix-fd callback signature; the double cast passes it through the generic
  // GSourceFunc slot that g_source_set_callback takes.
  g_source_set_callback(s, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(fdReady)),
                        new Watch{std::move(ready), id}, [](gpointer d) { delete static_cast<Watch*>(d); });
  return attach(s, id);
}

uint64_t GlibSources::attach(GSource* source, uint64_t id) {
  g_source_attach(source, nullptr);
  sources_[id] = source;
  return id;
}

void GlibSources::remove(uint64_t id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  sources_.erase(it);
}

}  // namespace bridge
