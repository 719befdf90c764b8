#include "app/desktop/window_front_end.h"

#include <cstdlib>
#include <string>

#include "app/desktop/glib_loop.h"
#include "app/desktop/gtk_ui.h"
#include "app/desktop/x11_editor_windows.h"
#include "app/desktop/x11_errors.h"

namespace bridge {

namespace {

int runDesktop(ShutdownSignals& signals, MainQueue& queue) {
  // A second launch in the same desktop session brings the running copy's
  // window back instead of starting another Bridge. A snapshot always draws
  // its own window.
  GtkApplication* app = nullptr;
  if (!std::getenv("QUILLET_SNAPSHOT") && activateRunningCopy(app)) return 0;
  installX11ErrorLog();
  GlibLoop loop(queue);
  GtkUi ui(app);
  // Plug-in editors exist only here: on a display, served by the GLib loop.
  X11EditorWindows editors;
  setEditorWindows(&editors);
  loop.watch(signals.fd(), [&] {
    signals.take();
    loop.quit();
  });
  std::string snapshotFailure;
  runController(
      ui, loop, queue,
      [&] {
        loop.run();
        return 0;
      },
      snapshotFailure);
  // The Bridge, and with it every plug-in and its editor, is gone by now.
  setEditorWindows(nullptr);
  return finishedRun(snapshotFailure);
}

}  // namespace

WindowFrontEnd desktopFrontEnd() { return {openDisplay, runDesktop}; }

}  // namespace bridge
