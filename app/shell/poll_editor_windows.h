#pragma once
// The window layer of the terminal front end: there is no display, so no editor
// window ever opens, but the loop services that plug-ins rely on for their
// whole life (run-loop timers and descriptor watches, for VST3 and CLAP alike)
// run on the PollLoop, as the GLib loop serves them on a display.
//
// Threads: main thread only, the one that runs the loop. Install it with
// setEditorWindows; the loop must outlive it.
#include "app/shell/poll_loop.h"
#include "hosting/editor_window.h"

namespace bridge {

class PollEditorWindows : public EditorWindows {
 public:
  explicit PollEditorWindows(PollLoop& loop) : loop_(loop) {}

  // No windows: editors report none, and an open fails before attach.
  bool clapSupported() override { return false; }
  ClapWindow* clapOpen(const std::string&, int, int, bool, std::function<bool(void*)>, std::function<void()>,
                       WindowResized) override {
    return nullptr;
  }
  void clapResize(ClapWindow*, int, int) override {}
  void clapFocus(ClapWindow*) override {}
  void clapClose(ClapWindow*) override {}

  uint64_t addTimer(uint32_t periodMs, std::function<void()> fire) override;
  uint64_t addFd(int fd, uint32_t flags, std::function<void(uint32_t)> ready) override;
  void remove(uint64_t id) override;

 private:
  PollLoop& loop_;
};

}  // namespace bridge
