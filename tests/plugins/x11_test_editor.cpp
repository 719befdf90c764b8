/*
 * Implements the one process-wide X11 editor. It opens its own Xlib connection and makes a child
 * window under the host's parent. It redraws on Expose and, on each timer tick, clears the window
 * so the server sends an Expose back over the connection. The CLAP and VST3 glue register a timer
 * and that connection's descriptor with the host's loop, forward both callbacks to gEditor, and
 * install askResize, which resizes the window only after the host agrees. Every step bumps a
 * counter in gState, which tests read through the exported probe. Most calls return early while no
 * display is open, so callbacks that arrive after close do nothing.
 */
#include "plugins/x11_test_editor.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace krevlo_test {

namespace {

// Counters for the probe; they are never reset, so they add up across every editor opened in this
// image.
KrevloX11EditorState gState{};
X11Editor gEditor;

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Whether `window` exists, asked without raising an X error.
bool windowExists(Display* d, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window rootOf = DefaultRootWindow(d);
  if (!XQueryTree(d, rootOf, &root, &parent, &children, &count)) return false;
  // Depth-first search over XQueryTree results from the root down. Each level frees its own child
  // list, and a window whose tree query fails counts as not found.
  std::function<bool(Window)> search = [&](Window w) -> bool {
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &p, &kids, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) found = kids[i] == window || search(kids[i]);
    if (kids) XFree(kids);
    return found;
  };
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = children[i] == window || search(children[i]);
  if (children) XFree(children);
  return found;
}

}  // namespace

X11Editor& x11Editor() { return gEditor; }

bool X11Editor::enabled() {
  const char* v = std::getenv("KREVLO_TEST_X11_EDITOR");
  return v && std::strcmp(v, "1") == 0;
}

bool X11Editor::open(unsigned long parent, int width, int height, bool waitForEmbedder) {
  // Reopening first tears down any earlier window, so there is never more than one open at a time.
  close();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  display_ = d;
  parent_ = parent;
  width_ = width;
  height_ = height;
  XSetWindowAttributes a{};
  a.background_pixel = 0x3366aa;
  // Exposure events drive draw through onFd.
  a.event_mask = ExposureMask | StructureNotifyMask;
  window_ = XCreateWindow(d, parent, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  // Left unmapped here, the window appears only when onFd reads the embedder's notify.
  if (waitForEmbedder) {
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    const long versionAndFlags[2] = {1, 0};
    XChangeProperty(d, window_, info, info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(versionAndFlags), 2);
  } else {
    XMapWindow(d, window_);
  }
  // The window exists on the server before the host gets the result.
  XSync(d, False);
  ++gState.opened;
  gState.child = window_;
  gState.parent = parent;
  return true;
}

void X11Editor::close() {
  if (!display_) return;
  Display* d = dpy(display_);
  // The host must still hold its window while the editor lets go of its own.
  if (!windowExists(d, parent_)) gState.parentGoneAtDestroy = 1;
  XDestroyWindow(d, window_);
  XSync(d, False);
  XCloseDisplay(d);
  // Clearing display_ makes a second close a no-op and sends later callbacks down their early
  // returns.
  display_ = nullptr;
  window_ = 0;
  gState.child = 0;
  ++gState.closed;
}

bool X11Editor::isOpen() const { return display_ != nullptr; }

int X11Editor::fd() const { return display_ ? ConnectionNumber(dpy(display_)) : -1; }

void X11Editor::draw() {
  Display* d = dpy(display_);
  GC gc = XCreateGC(d, window_, 0, nullptr);
  XSetForeground(d, gc, 0xffcc00);
  // Fills a rectangle half the window's width and height, 4 pixels in from the top-left corner, so
  // a drawn window is visible.
  XFillRectangle(d, window_, gc, 4, 4, static_cast<unsigned>(width_ / 2), static_cast<unsigned>(height_ / 2));
  XFreeGC(d, gc);
  drawMeter();
  XFlush(d);
}

void X11Editor::drawMeter() {
  // Skips the meter when setMeter was never called (meter_ stays -1) or the window is too narrow,
  // for example 20 wide when 16 + 4 is needed.
  if (meter_ < 0.0 || width_ <= kMeterWidth + kMeterInset) return;
  Display* d = dpy(display_);
  // For example, width 360 gives x = 340; level 0.5 at height 240 gives a bar of 120, so rows 0 to
  // 119 are cleared and rows 120 to 239 are filled.
  const int x = width_ - kMeterInset - kMeterWidth;
  const int bar = static_cast<int>(std::lround(meter_ * height_));
  // The part above the bar goes back to the background, so a falling level shows.
  if (bar < height_) XClearArea(d, window_, x, 0, kMeterWidth, static_cast<unsigned>(height_ - bar), False);
  if (bar > 0) {
    GC gc = XCreateGC(d, window_, 0, nullptr);
    XSetForeground(d, gc, kMeterPixel);
    XFillRectangle(d, window_, gc, x, height_ - bar, kMeterWidth, static_cast<unsigned>(bar));
    XFreeGC(d, gc);
  }
}

void X11Editor::setMeter(double level) {
  // Clamps the level, so 1.7 becomes 1 and -0.2 becomes 0. It is stored even while closed, so the
  // next draw shows it.
  meter_ = std::fmin(std::fmax(level, 0.0), 1.0);
  if (!display_) return;
  drawMeter();
  XFlush(dpy(display_));
}

void X11Editor::onTimer() {
  if (!display_) return;
  ++gState.timerTicks;
  // The server answers with an Expose on the connection, so every tick also
  // makes the descriptor readable.
  XClearArea(dpy(display_), window_, 0, 0, 0, 0, True);
  XFlush(dpy(display_));
}

void X11Editor::onFd() {
  if (!display_) return;
  ++gState.fdEvents;
  Display* d = dpy(display_);
  // Drains every queued event, since one descriptor callback may cover several.
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose) {
      ++gState.exposes;
      draw();
    } else if (e.type == ClientMessage && e.xclient.message_type == XInternAtom(d, "_XEMBED", False) &&
               e.xclient.data.l[1] == 0) {
      ++gState.embedNotices;
      XMapWindow(d, window_);
    }
  }
}

void X11Editor::resized(int width, int height) {
  // Sizes given before open, or after close, are dropped rather than kept for later.
  if (!display_) return;
  width_ = width;
  height_ = height;
  ++gState.resizes;
  XResizeWindow(dpy(display_), window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(dpy(display_), False);
}

// ---- CLAP ----------------------------------------------------------------

ClapX11Editor& clapEditor() {
  static ClapX11Editor editor;
  return editor;
}

const clap_plugin_timer_support_t ClapX11Editor::timerExtension = {
    [](const clap_plugin_t*, clap_id) { gEditor.onTimer(); }};
const clap_plugin_posix_fd_support_t ClapX11Editor::fdExtension = {
    [](const clap_plugin_t*, int, clap_posix_fd_flags_t) { gEditor.onFd(); }};

bool ClapX11Editor::setParent(const clap_host_t* host, unsigned long parent, uint32_t width, uint32_t height) {
  // When disabled it reports success without a window, so made-up parents still pass.
  if (!X11Editor::enabled()) return true;
  if (!gEditor.open(parent, static_cast<int>(width), static_cast<int>(height))) return false;
  host_ = host;
  auto* timers = static_cast<const clap_host_timer_support_t*>(host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
  auto* fds = static_cast<const clap_host_posix_fd_support_t*>(host->get_extension(host, CLAP_EXT_POSIX_FD_SUPPORT));
  bool timer = timers && timers->register_timer(host, 20, &timer_);
  fd_ = gEditor.fd();
  bool fd = fds && fds->register_fd(host, fd_, CLAP_POSIX_FD_READ);
  // Set to 1 only when the 20 ms timer and the read descriptor are both registered; fd_ and timer_
  // are kept for destroy.
  gState.loopRegistered = timer && fd ? 1 : 0;
  // The window is resized only after the host's request_resize succeeds, so a refused size leaves
  // it as it was.
  gEditor.askResize = [host](int w, int h) {
    auto* gui = static_cast<const clap_host_gui_t*>(host->get_extension(host, CLAP_EXT_GUI));
    if (!gui || !gui->request_resize(host, static_cast<uint32_t>(w), static_cast<uint32_t>(h))) return false;
    gEditor.resized(w, h);
    return true;
  };
  return true;
}

void ClapX11Editor::destroy() {
  // Does nothing unless setParent opened a window and stored the host.
  if (!gEditor.isOpen() || !host_) return;
  auto* timers = static_cast<const clap_host_timer_support_t*>(host_->get_extension(host_, CLAP_EXT_TIMER_SUPPORT));
  auto* fds = static_cast<const clap_host_posix_fd_support_t*>(host_->get_extension(host_, CLAP_EXT_POSIX_FD_SUPPORT));
  if (timers) timers->unregister_timer(host_, timer_);
  if (fds) fds->unregister_fd(host_, fd_);
  gEditor.askResize = nullptr;
  gEditor.close();
  host_ = nullptr;
}

// ---- VST3 ----------------------------------------------------------------

using namespace Steinberg;

bool Vst3X11Editor::attached(IPlugView* view, IPlugFrame* frame, void* parent, int width, int height) {
  if (!X11Editor::enabled()) return true;
  if (!frame) return false;
  void* obj = nullptr;
  // Needs the frame's run loop; without it, attaching fails while the editor is enabled.
  if (frame->queryInterface(Linux::IRunLoop::iid.bytes, &obj) != kResultOk || !obj) return false;
  loop_ = static_cast<Linux::IRunLoop*>(obj);
  // Waits for the embedder, unlike the CLAP path.
  if (!gEditor.open(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(parent)), width, height, true))
    return false;
  bool timer = loop_->registerTimer(this, 20) == kResultTrue;
  bool fd = loop_->registerEventHandler(this, gEditor.fd()) == kResultTrue;
  gState.loopRegistered = timer && fd ? 1 : 0;
  // Holds the raw view and frame until removed clears the function.
  gEditor.askResize = [view, frame](int w, int h) {
    ViewRect r{0, 0, w, h};
    if (frame->resizeView(view, &r) != kResultOk) return false;
    gEditor.resized(w, h);
    return true;
  };
  return true;
}

void Vst3X11Editor::removed() {
  // Handlers come off the loop before the loop is released and the window closed, so no callback
  // reaches a closed editor through this glue.
  if (loop_) {
    loop_->unregisterTimer(this);
    loop_->unregisterEventHandler(this);
    loop_->release();
    loop_ = nullptr;
  }
  gEditor.askResize = nullptr;
  gEditor.close();
}

tresult Vst3X11Editor::queryInterface(const TUID iid, void** obj) {
  // One object answers for both handler interfaces; FUnknown is handed out through the
  // IEventHandler base.
  if (FUnknown::iid.matches(iid) || Linux::IEventHandler::iid.matches(iid)) {
    *obj = static_cast<Linux::IEventHandler*>(this);
    return kResultOk;
  }
  if (Linux::ITimerHandler::iid.matches(iid)) {
    *obj = static_cast<Linux::ITimerHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

void Vst3X11Editor::onFDIsSet(Linux::FileDescriptor) { gEditor.onFd(); }
void Vst3X11Editor::onTimer() { gEditor.onTimer(); }

}  // namespace krevlo_test

namespace {

void probeState(KrevloX11EditorState* out) { *out = krevlo_test::gState; }
// Returns false when no glue has installed askResize, for example before attach or after removal.
bool probeResize(int w, int h) {
  return krevlo_test::gEditor.askResize ? krevlo_test::gEditor.askResize(w, h) : false;
}
const KrevloX11EditorProbe kProbe = {probeState, probeResize};

}  // namespace

// Default visibility lets tests find the probe with dlsym on this image.
extern "C" __attribute__((visibility("default"))) const KrevloX11EditorProbe* krevlo_x11_editor_probe() {
  return &kProbe;
}
