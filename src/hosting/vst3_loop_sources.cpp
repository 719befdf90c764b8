/*
 * Serves the run-loop operations through the main loop's descriptor watches and timers, keeping
 * one record per registration (handler, kind, loop id, owner) so it can be removed later.
 * Unregistering drops every record of that handler and kind, dropOwned those tagged with one
 * owner, and close refuses new registrations before dropping all. A watch whose descriptor is gone
 * erases its own record before its handler runs.
 */
#include "hosting/vst3_loop_sources.h"

#include <memory>
#include <utility>

#include "hosting/editor_window.h"

namespace bridge {

using namespace Steinberg;

tresult Vst3LoopSources::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
  if (!handler || fd < 0) return kInvalidArgument;
  if (closed_) return kResultFalse;
  // The watch learns its own id once registered: the loop calls it only later.
  auto self = std::make_shared<uint64_t>(0);
  uint64_t id = editorAddFd(fd, kFdRead, [this, handler, fd, self](uint32_t ready) {
    // A descriptor closed behind the loop's back ends its watch; forget that
    // one. The same handler may watch other descriptors, which go on.
    if (ready & kFdGone)
      for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i].id == *self) {
          sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    handler->onFDIsSet(fd);
  });
  // An id of 0 means the main loop did not take the source, so nothing is recorded.
  if (!id) return kResultFalse;
  *self = id;
  // The record is tagged with whatever owner setOwner last set.
  sources_.push_back({handler, false, id, owner_});
  return kResultTrue;
}

tresult Vst3LoopSources::unregisterEventHandler(Linux::IEventHandler* handler) {
  return drop(handler, false) ? kResultTrue : kResultFalse;
}

tresult Vst3LoopSources::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) {
  if (!handler) return kInvalidArgument;
  if (closed_) return kResultFalse;
  // A 0 ms interval becomes 1 ms, and anything above the 32-bit maximum is clamped to it.
  uint32_t period = ms == 0 ? 1 : (ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms));
  uint64_t id = editorAddTimer(period, [handler] { handler->onTimer(); });
  if (!id) return kResultFalse;
  sources_.push_back({handler, true, id, owner_});
  return kResultTrue;
}

tresult Vst3LoopSources::unregisterTimer(Linux::ITimerHandler* handler) {
  return drop(handler, true) ? kResultTrue : kResultFalse;
}

void Vst3LoopSources::dropAll() {
  // The list is emptied first, so sources_ holds nothing while the loop removes each source.
  auto sources = std::move(sources_);
  sources_.clear();
  for (const auto& s : sources) editorRemove(s.id);
}

void Vst3LoopSources::dropOwned(const void* owner) {
  for (size_t i = 0; i < sources_.size();) {
    if (sources_[i].owner == owner) {
      const uint64_t id = sources_[i].id;
      // The index is not advanced after an erase, because the next record has moved into position
      // i.
      sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
      editorRemove(id);
    } else {
      ++i;
    }
  }
}

void Vst3LoopSources::close() {
  closed_ = true;
  dropAll();
}

bool Vst3LoopSources::drop(const void* handler, bool timer) {
  bool found = false;
  for (size_t i = 0; i < sources_.size();) {
    // Only records of the same kind match, so a handler that is both watcher and timer keeps its
    // other registration.
    if (sources_[i].handler == handler && sources_[i].timer == timer) {
      uint64_t id = sources_[i].id;
      sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
      editorRemove(id);
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace bridge
