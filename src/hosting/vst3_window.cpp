#include "hosting/vst3_window.h"

#include <memory>
#include <utility>

#include "hosting/editor_window.h"
#include "hosting/vst3_loop_sources.h"
#include "platform/vst3/vst3_run_loop.h"
#include "platform/vst3/vst3_view.h"
#include "util/once.h"

namespace bridge {

using namespace Steinberg;

namespace {

constexpr int32 kFallbackWidth = 400;
constexpr int32 kFallbackHeight = 300;

// The view's frame, inside its window record: a fixed reference count, since
// the record owns it and the plug-in only borrows it while attached.
class Frame final : public IPlugFrame, public Linux::IRunLoop {
 public:
  explicit Frame(Vst3Window& owner) : owner_(owner) {}
  ~Frame() { dropAll(); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    if (FUnknown::iid.matches(iid) || IPlugFrame::iid.matches(iid)) {
      *obj = static_cast<IPlugFrame*>(this);
      return kResultOk;
    }
    if (Linux::IRunLoop::iid.matches(iid)) {
      *obj = static_cast<Linux::IRunLoop*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1000; }
  uint32 release() override { return 1000; }

  tresult resizeView(IPlugView* view, ViewRect* rect) override;

  tresult registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override {
    return sources_.registerEventHandler(handler, fd);
  }
  tresult unregisterEventHandler(Linux::IEventHandler* handler) override {
    return sources_.unregisterEventHandler(handler);
  }
  tresult registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) override {
    return sources_.registerTimer(handler, ms);
  }
  tresult unregisterTimer(Linux::ITimerHandler* handler) override { return sources_.unregisterTimer(handler); }

  // Stops every handler: the view is detached, and nothing may call into it.
  void dropAll() { sources_.dropAll(); }

 private:
  Vst3Window& owner_;
  Vst3LoopSources sources_;
};

}  // namespace

struct Vst3Window {
  IPlugView* view = nullptr;  // not owned; cleared when detached
  ClapWindow* window = nullptr;
  Frame frame{*this};
  Once<void()> onClose;
  bool closing = false;
  // A size the view asked for before its window existed (from inside attached,
  // say): the window takes it as soon as it is made.
  bool pending = false;
  int pendingWidth = 0, pendingHeight = 0;
  // Inside a user's resize, and the size onSize is giving the view while it
  // runs: a view that asks its frame for that same size from inside onSize
  // gets it without another onSize, which would ask again.
  bool userSizing = false;
  bool inOnSize = false;
  int givenWidth = 0, givenHeight = 0;

  // Both close paths: the plug-in lets go of its view first, while the window
  // and the view's child window in it still exist.
  void detach() {
    closing = true;
    if (view) {
      view->removed();
      view->setFrame(nullptr);
      view = nullptr;
    }
    frame.dropAll();
  }
};

namespace {

// Tells the view its size, noting the size while onSize runs.
void giveSize(Vst3Window& w, IPlugView* view, ViewRect* rect) {
  const bool outer = !w.inOnSize;
  const int givenWidth = w.givenWidth, givenHeight = w.givenHeight;
  w.inOnSize = true;
  w.givenWidth = rect->right - rect->left;
  w.givenHeight = rect->bottom - rect->top;
  view->onSize(rect);
  w.givenWidth = givenWidth;
  w.givenHeight = givenHeight;
  if (outer) w.inOnSize = false;
}

// Served from the moment the view has its frame: a view may ask for its size
// from inside attached, before the window call that attaches it has returned,
// and it draws nothing until onSize tells it the size it got.
tresult resizeFrame(Vst3Window& w, IPlugView* view, ViewRect* rect) {
  if (!rect) return kInvalidArgument;
  const int width = rect->right - rect->left, height = rect->bottom - rect->top;
  if (w.inOnSize && width == w.givenWidth && height == w.givenHeight) return kResultOk;
  if (w.window) {
    clapResizeWindow(w.window, width, height);
  } else {
    w.pending = true;
    w.pendingWidth = width;
    w.pendingHeight = height;
  }
  if (view) giveSize(w, view, rect);
  return kResultOk;
}

// The user's size for the view: the view rounds it to one it can take, the
// window follows that, and the view is told. A view that refuses keeps its
// size, and the window returns to it.
void userResized(Vst3Window& w, int width, int height) {
  IPlugView* view = w.view;
  if (w.closing || !view || !w.window || w.userSizing || width <= 0 || height <= 0) return;
  w.userSizing = true;
  ViewRect r{0, 0, width, height};
  if (view->canResize() == kResultTrue && view->checkSizeConstraint(&r) == kResultTrue && r.right > r.left &&
      r.bottom > r.top) {
    if (r.right - r.left != width || r.bottom - r.top != height)
      clapResizeWindow(w.window, r.right - r.left, r.bottom - r.top);
    giveSize(w, view, &r);
  } else {
    ViewRect own{};
    if (view->getSize(&own) == kResultOk && own.right > own.left && own.bottom > own.top)
      clapResizeWindow(w.window, own.right - own.left, own.bottom - own.top);
  }
  w.userSizing = false;
}

}  // namespace

tresult Frame::resizeView(IPlugView* view, ViewRect* rect) { return resizeFrame(owner_, view, rect); }

bool vst3WindowsSupported() { return clapWindowsSupported(); }

Vst3Window* vst3OpenWindow(IPlugView* view, const std::string& title, std::function<void()> onClose) {
  if (!view || !clapWindowsSupported() || view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue)
    return nullptr;
  ViewRect r{};
  if (view->getSize(&r) != kResultOk || r.left >= r.right || r.top >= r.bottom)
    r = ViewRect{0, 0, kFallbackWidth, kFallbackHeight};
  const bool resizable = view->canResize() == kResultTrue;

  auto record = std::make_unique<Vst3Window>();
  Vst3Window* w = record.get();
  w->view = view;
  w->onClose = std::move(onClose);
  // The frame first: a view may ask it for the run loop while it attaches.
  view->setFrame(&w->frame);
  auto attach = [w](void* parent) {
    return w->view->attached(parent, kPlatformTypeX11EmbedWindowID) == kResultOk;
  };
  auto onResize = [w](int width, int height) { userResized(*w, width, height); };
  auto userClosed = [w] {
    if (w->closing) return;
    w->detach();
    Once<void()> call = std::move(w->onClose);
    // The window is gone with this call; the record goes with it.
    std::unique_ptr<Vst3Window> free(w);
    call();
  };
  w->window = clapOpenWindow(title, r.right - r.left, r.bottom - r.top, resizable, attach, userClosed,
                             onResize);
  if (!w->window) {
    view->setFrame(nullptr);
    w->view = nullptr;
    w->frame.dropAll();
    w->onClose.reset();  // destroyed without being called
    return nullptr;
  }
  if (w->pending) {
    clapResizeWindow(w->window, w->pendingWidth, w->pendingHeight);
  } else {
    // Some views answer a placeholder size until attached and take their real
    // size inside it without asking their frame: the window follows that size
    // as it would a request, and a view whose size stayed is not told again.
    ViewRect now{};
    if (view->getSize(&now) == kResultOk && now.right > now.left && now.bottom > now.top &&
        (now.right - now.left != r.right - r.left || now.bottom - now.top != r.bottom - r.top))
      resizeFrame(*w, view, &now);
  }
  return record.release();
}

void vst3FocusWindow(Vst3Window* w) {
  if (w) clapFocusWindow(w->window);
}

void vst3CloseWindow(Vst3Window* w) {
  if (!w || w->closing) return;
  w->detach();
  w->onClose.reset();
  ClapWindow* window = w->window;
  w->window = nullptr;
  delete w;
  clapCloseWindow(window);
}

}  // namespace bridge
