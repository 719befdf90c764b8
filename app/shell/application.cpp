#include "app/shell/application.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/shell/controller.h"
#include "app/shell/poll_editor_windows.h"
#include "app/shell/poll_loop.h"
#include "app/shell/startup.h"
#include "app/shell/terminal_ui.h"
#include "server/trust.h"

namespace bridge {

namespace {

ShellServices services(EventLoop& loop) {
  ShellServices s;
  s.loop = &loop;
  s.runOnMain = runOnMainQueue;
  s.background = runDetached;
  s.identityTrusted = [](const std::filesystem::path& dir, const std::vector<std::filesystem::path>& stores) {
    return identityTrusted(dir, stores);
  };
  s.trustAuthority = [](const std::filesystem::path& dir, std::string& error) { return trustAuthority(dir, error); };
  s.trustStores = [] { return trustStores(); };
  s.updateKey = kUpdateSigningKey;
  return s;
}

int runTerminal(ShutdownSignals& signals, MainQueue& queue) {
  PollLoop loop(queue);
  TerminalUi ui(
      loop,
      [](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      ::isatty(STDOUT_FILENO) == 1);

  loop.watch(signals.fd(), [&] {
    signals.take();
    loop.quit();
  });
  loop.watch(STDIN_FILENO, [&] {
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) return ui.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Closed (or never open): the program goes on serving; a signal ends it.
    loop.unwatch(STDIN_FILENO);
    ui.endOfInput();
  });
  // No editor windows without a display, but plug-ins' run-loop timers and
  // descriptor watches are served here all the same.
  PollEditorWindows editors(loop);
  setEditorWindows(&editors);
  // A loop that cannot wait any more has taken the system down in order first.
  std::string snapshotFailure;
  const int failure = runController(ui, loop, queue, [&] { return loop.run(); }, snapshotFailure);
  // The Bridge, and with it every plug-in, is gone by now.
  setEditorWindows(nullptr);
  if (failure) throw std::system_error(failure, std::generic_category(), "the main loop cannot wait (poll)");
  return finishedRun(snapshotFailure);
}

}  // namespace

int runController(ShellUi& ui, EventLoop& loop, MainQueue& queue, const std::function<int()>& runLoop,
                  std::string& snapshotFailure) {
  auto controller = std::make_shared<AppController>(ui, services(loop));
  controller->launch(readEnvironment(), assembleBridge);
  const int failure = runLoop();
  snapshotFailure = controller->snapshotFailure();
  controller->terminate();
  // Whatever is still queued finds the Bridge gone and does nothing.
  queue.drain();
  controller.reset();
  return failure;
}

int finishedRun(const std::string& snapshotFailure) {
  if (snapshotFailure.empty()) return 0;
  std::fprintf(stderr, "krevlo-bridge: %s\n", snapshotFailure.c_str());
  return kExitSnapshotFailure;
}

int runApplication(const WindowFrontEnd& window) {
  ShutdownSignals signals;
  MainQueue& queue = applicationQueue();
  // The window when one is offered and its display opens; the terminal front
  // end otherwise.
  if (window.open && window.open()) return window.run(signals, queue);
  return runTerminal(signals, queue);
}

}  // namespace bridge
