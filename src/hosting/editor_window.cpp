/*
 * Forwards each editor-window and loop-service call to the one EditorWindows installed through
 * setEditorWindows, kept in a file-level pointer. With none installed, each call does nothing or
 * answers null or 0, so callers need no check of their own. clapOpenWindow cleans the title and
 * drops the resize callback for a fixed-size window before handing over; the other calls also
 * screen out a null window or a zero id.
 */
#include "hosting/editor_window.h"

#include <utility>

#include "util/utf8.h"

namespace bridge {

namespace {
// Main thread only, like every caller.
EditorWindows* installed = nullptr;

}  // namespace

// utf8CharacterAt gives the byte length of a whole character at i, or 0. On 0 only that one byte
// is dropped and the scan resumes at the next, so a title cut inside a character keeps everything
// before the cut.
std::string validUtf8Title(std::string_view text) {
  std::string out;
  // The output is never longer than the input, so one reservation covers it.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8CharacterAt(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

void setEditorWindows(EditorWindows* windows) { installed = windows; }

bool clapWindowsSupported() { return installed && installed->clapSupported(); }

ClapWindow* clapOpenWindow(const std::string& title, int width, int height, bool resizable,
                           std::function<bool(void*)> attach, std::function<void()> onClose,
                           WindowResized onResize) {
  if (!installed) return nullptr;
  // Cleared here so that a fixed-size window reports no resizes, whatever the installed code does.
  if (!resizable) onResize = nullptr;
  return installed->clapOpen(validUtf8Title(title), width, height, resizable, std::move(attach),
                             std::move(onClose), std::move(onResize));
}

void clapResizeWindow(ClapWindow* window, int width, int height) {
  if (installed && window) installed->clapResize(window, width, height);
}

void clapFocusWindow(ClapWindow* window) {
  if (installed && window) installed->clapFocus(window);
}

void clapCloseWindow(ClapWindow* window) {
  if (installed && window) installed->clapClose(window);
}

uint64_t editorAddTimer(uint32_t periodMs, std::function<void()> fire) {
  return installed ? installed->addTimer(periodMs, std::move(fire)) : 0;
}

uint64_t editorAddFd(int fd, uint32_t flags, std::function<void(uint32_t)> ready) {
  // A negative descriptor answers 0 without reaching the installed code, just as when there is no
  // loop.
  return installed && fd >= 0 ? installed->addFd(fd, flags, std::move(ready)) : 0;
}

std::unique_ptr<GenericView> editorGenericView(std::vector<GenericViewRow> rows, GenericViewSet set) {
  return installed ? installed->genericView(std::move(rows), std::move(set)) : nullptr;
}

void editorRemove(uint64_t id) {
  // 0 is what a failed add answers, so it is skipped.
  if (installed && id) installed->remove(id);
}

}  // namespace bridge
