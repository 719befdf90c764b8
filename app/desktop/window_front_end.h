#pragma once
// The GTK window on the GLib loop, offered to the shell's start-up as its
// window front end.
#include "app/shell/application.h"

namespace bridge {

// Opens the X11 display; runs the window with the plug-in editors, or brings
// an already running copy's window forward instead. Main thread.
WindowFrontEnd desktopFrontEnd();

}  // namespace bridge
