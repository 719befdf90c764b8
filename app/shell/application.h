#pragma once
// The application's life, apart from any toolkit: the window front end when
// one is offered and its display opens, else the terminal front end on the
// poll loop over standard input; in both the main queue and the shutdown
// signals are served by the loop.
#include <functional>
#include <string>

#include "app/shell/event_loop.h"
#include "app/shell/signals.h"
#include "app/shell/ui.h"
#include "platform/dispatch/main_queue.h"

namespace bridge {

// Exit codes besides 0 (the program was told to quit) and the scan command's.
// A system resource the program cannot run without failed: a descriptor at
// start-up, or the main loop's wait.
constexpr int kExitSystemFailure = 71;
// Anything else that escaped the application.
constexpr int kExitInternalFailure = 70;
// The snapshot asked for (QUILLET_SNAPSHOT) was not written; standard error
// says why.
constexpr int kExitSnapshotFailure = 73;

// A front end with a window, which a toolkit library supplies. Main thread.
struct WindowFrontEnd {
  // Opens the display; false when there is none. Empty: no window front end.
  std::function<bool()> open;
  // After open() succeeded: runs the application with its window until the
  // loop ends (runController does the controller's part) and returns the exit
  // code.
  std::function<int(ShutdownSignals& signals, MainQueue& queue)> run;
};

// Launches the controller with `ui` on `loop`, runs `runLoop` until it returns,
// then destroys the Bridge and drains `queue`. Returns what `runLoop` returned:
// 0, or the errno with which the loop could not go on. `snapshotFailure` gets
// why a snapshot asked for was not written, else "". Main thread.
int runController(ShellUi& ui, EventLoop& loop, MainQueue& queue, const std::function<int()>& runLoop,
                  std::string& snapshotFailure);

// The exit code of a run that ended normally: 0, or kExitSnapshotFailure after
// printing why the snapshot was not written on standard error.
int finishedRun(const std::string& snapshotFailure);

// Launches, runs until "quit", SIGINT, SIGTERM or the end of a snapshot run,
// then destroys the Bridge (threads joined, helpers killed, the port closed)
// and returns the exit code.
// Throws std::system_error, carrying the errno, when start-up cannot make a
// descriptor it needs or the main loop cannot wait; main reports it. Main
// thread, once.
int runApplication(const WindowFrontEnd& window);

}  // namespace bridge
