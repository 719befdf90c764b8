// VST3 test effects whose editors and run-loop use follow what editor toolkits
// do (vst3_views_probe.h lists them): stereo pass-through, no parameters, one
// view each, resizable unless the kind says otherwise. The view embeds the shared X11 test editor when that is
// enabled.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_host.h"
#include "platform/vst3/vst3_processor.h"
#include "platform/vst3/vst3_run_loop.h"
#include "platform/vst3/vst3_view.h"
#include "plugins/support/vst3_plugin_kit.h"
#include "plugins/vst3_views_probe.h"
#include "plugins/x11_test_editor.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr Uid classUid(Vst3ViewsKind kind) {
  return makeUid(0x4B525633, 0x56570000 + static_cast<uint32>(kind), 0x01020304, 0x0A0B0C0D);
}
constexpr Vst3ViewsKind kKinds[] = {Vst3ViewsKind::AttachResize, Vst3ViewsKind::HostLoop,
                                     Vst3ViewsKind::FailAttach,   Vst3ViewsKind::Fixed,
                                     Vst3ViewsKind::RefuseSize,   Vst3ViewsKind::EchoSize,
                                     Vst3ViewsKind::LateSize,     Vst3ViewsKind::SizeInAttached};
constexpr int32 kClassCount = 8;
constexpr const char* kNames[] = {"Views AttachResize", "Views HostLoop", "Views FailAttach", "Views Fixed",
                                  "Views RefuseSize",   "Views EchoSize", "Views LateSize",
                                  "Views SizeInAttached"};

std::mutex gMutex;  // guards gState
Vst3ViewsState gState{};

template <class F>
void record(F change) {
  std::lock_guard<std::mutex> lock(gMutex);
  change(gState);
}

int roundUp(int v, int min) {
  if (v < min) v = min;
  return (v + kSizeStep - 1) / kSizeStep * kSizeStep;
}

// A timer handler that calls what it was made with.
class TimerCall final : public Linux::ITimerHandler {
 public:
  explicit TimerCall(std::function<void()> call) : call_(std::move(call)) {}
  tresult queryInterface(const TUID iid, void** obj) override {
    if (FUnknown::iid.matches(iid) || Linux::ITimerHandler::iid.matches(iid)) {
      *obj = static_cast<Linux::ITimerHandler*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1000; }
  uint32 release() override { return 1000; }
  void onTimer() override { call_(); }

 private:
  std::function<void()> call_;
};

// ---- the view ------------------------------------------------------------

class View final : public krevlo_test::X11View<View> {
 public:
  explicit View(Vst3ViewsKind kind) : kind_(kind), resizeInAttach_(kind == Vst3ViewsKind::AttachResize) {
    record([](Vst3ViewsState& s) { ++s.live; });
  }
  ~View() {
    if (ownChild_) krevlo_test::x11Editor().close();
    record([](Vst3ViewsState& s) { --s.live; });
  }

  tresult attached(void* parent, FIDString) override {
    if (kind_ == Vst3ViewsKind::FailAttach) {
      ownChild_ = krevlo_test::X11Editor::enabled() &&
                  krevlo_test::x11Editor().open(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(parent)),
                                                kAttachWidth, kAttachHeight);
      return kResultFalse;
    }
    if (kind_ == Vst3ViewsKind::LateSize) {
      width_ = height_ = 32;
      void* loop = nullptr;
      if (!frame_ || frame_->queryInterface(Linux::IRunLoop::iid.bytes, &loop) != kResultOk || !loop)
        return kResultFalse;
      // A size asked for before attached is confirmed from inside it.
      if (sizeAskedEarly_) {
        ViewRect small{0, 0, 32, 32};
        frame_->resizeView(this, &small);
      }
      lateLoop_ = static_cast<Linux::IRunLoop*>(loop);
      ticks_ = 0;
      hostSizing_ = false;
      if (lateLoop_->registerTimer(&lateTimer_, 10) != kResultTrue) return kResultFalse;
    } else if (kind_ == Vst3ViewsKind::SizeInAttached) {
      width_ = kLateWidth;
      height_ = kLateHeight;
      attachedNow_ = true;
    } else if (resizeInAttach_) {
      // The toolkit learns its size only from onSize: without it the child
      // window is made 0 x 0, which the X server refuses.
      width_ = height_ = 0;
      ViewRect want{0, 0, kAttachWidth, kAttachHeight};
      if (!frame_ || frame_->resizeView(this, &want) != kResultOk) return kResultFalse;
    } else {
      width_ = kAttachWidth;
      height_ = kAttachHeight;
    }
    return editor_.attached(this, frame_, parent, width_, height_) ? kResultOk : kResultFalse;
  }
  tresult removed() override {
    dropLateTimer();
    attachedNow_ = false;
    editor_.removed();
    return kResultOk;
  }
  // LateSize: the second tick after attached asks once for the real size,
  // unless the host gave the view a size since the tick before; that request
  // is then dropped for good, as toolkits that let a host's resize win do.
  void lateTick() {
    if (++ticks_ == 2 && frame_ && !hostSizing_) {
      ViewRect want{0, 0, kLateWidth, kLateHeight};
      frame_->resizeView(this, &want);
    }
    hostSizing_ = false;
  }
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    if (kind_ == Vst3ViewsKind::LateSize) {
      if (!lateLoop_) sizeAskedEarly_ = true;
      *size = ViewRect{0, 0, width_ ? width_ : 32, height_ ? height_ : 32};
      return kResultOk;
    }
    if (kind_ == Vst3ViewsKind::SizeInAttached) {
      *size = attachedNow_ ? ViewRect{0, 0, width_, height_} : ViewRect{0, 0, 32, 32};
      return kResultOk;
    }
    *size = resizeInAttach_ ? ViewRect{0, 0, 100, 80} : ViewRect{0, 0, kAttachWidth, kAttachHeight};
    return kResultOk;
  }
  tresult onSize(ViewRect* r) override {
    if (!r) return kInvalidArgument;
    width_ = r->right - r->left;
    height_ = r->bottom - r->top;
    hostSizing_ = true;
    record([this](Vst3ViewsState& s) {
      ++s.onSizeCalls;
      s.width = width_;
      s.height = height_;
    });
    if (krevlo_test::X11Editor::enabled()) krevlo_test::x11Editor().resized(width_, height_);
    if (kind_ == Vst3ViewsKind::EchoSize && frame_) {
      ViewRect same = *r;
      frame_->resizeView(this, &same);
    }
    return kResultOk;
  }
  tresult canResize() override { return kind_ == Vst3ViewsKind::Fixed ? kResultFalse : kResultTrue; }
  tresult checkSizeConstraint(ViewRect* r) override {
    if (!r) return kInvalidArgument;
    record([](Vst3ViewsState& s) { ++s.constraintCalls; });
    if (kind_ == Vst3ViewsKind::RefuseSize || kind_ == Vst3ViewsKind::Fixed) return kResultFalse;
    r->right = r->left + roundUp(r->right - r->left, kMinWidth);
    r->bottom = r->top + roundUp(r->bottom - r->top, kMinHeight);
    return kResultTrue;
  }

 private:
  const Vst3ViewsKind kind_;
  const bool resizeInAttach_;
  void dropLateTimer() {
    if (!lateLoop_) return;
    lateLoop_->unregisterTimer(&lateTimer_);
    lateLoop_->release();
    lateLoop_ = nullptr;
  }

  bool ownChild_ = false;  // a child made by a failed attach, destroyed with the view
  bool attachedNow_ = false;  // SizeInAttached: between attached and removed
  // LateSize: its timer's loop while attached, the ticks since, whether the
  // host called onSize since the last tick, and whether getSize came before
  // attached.
  Linux::IRunLoop* lateLoop_ = nullptr;
  int ticks_ = 0;
  bool hostSizing_ = false;
  bool sizeAskedEarly_ = false;
  TimerCall lateTimer_{[this] { lateTick(); }};
  int width_ = 0, height_ = 0;
  krevlo_test::Vst3X11Editor editor_;
};

// ---- the effect ------------------------------------------------------------


class Effect final : public krevlo_test::StereoEffect<Effect> {
 public:
  explicit Effect(Vst3ViewsKind kind) : kind_(kind) {
    record([](Vst3ViewsState& s) { ++s.live; });
  }
  ~Effect() {
    if (context_) context_->release();
    record([](Vst3ViewsState& s) { --s.live; });
  }

  // IPluginBase: the component and controller halves are one object, so the
  // second initialize finds the context already kept.
  tresult initialize(FUnknown* context) override {
    if (!context) return kResultFalse;
    if (context_) return kResultOk;
    context_ = context;
    context_->addRef();
    if (kind_ == Vst3ViewsKind::HostLoop) {
      void* loop = nullptr;
      if (context->queryInterface(Linux::IRunLoop::iid.bytes, &loop) == kResultOk && loop) {
        auto* runLoop = static_cast<Linux::IRunLoop*>(loop);
        const bool registered = runLoop->registerTimer(&ticker_, 5) == kResultTrue;
        record([registered](Vst3ViewsState& s) { s.loopTimer = registered ? 1 : 0; });
        runLoop->release();
      }
    }
    return kResultOk;
  }

  // IAudioProcessor
  uint32 getLatencySamples() override { return 0; }
  tresult process(ProcessData& data) override {
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultOk;
    for (int32 c = 0; c < 2 && c < data.inputs[0].numChannels && c < data.outputs[0].numChannels; ++c)
      if (data.outputs[0].channelBuffers32[c] != data.inputs[0].channelBuffers32[c])
        std::memcpy(data.outputs[0].channelBuffers32[c], data.inputs[0].channelBuffers32[c],
                    sizeof(float) * static_cast<size_t>(data.numSamples));
    return kResultOk;
  }

  // IEditController
  int32 getParameterCount() override { return 0; }
  tresult getParameterInfo(int32, ParameterInfo&) override { return kInvalidArgument; }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kInvalidArgument; }
  ParamValue getParamNormalized(ParamID) override { return 0.0; }
  tresult setParamNormalized(ParamID, ParamValue) override { return kInvalidArgument; }
  tresult setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* createView(FIDString name) override {
    if (!name || std::strcmp(name, ViewType::kEditor) != 0) return nullptr;
    return new View(kind_);
  }

 private:
  const Vst3ViewsKind kind_;
  FUnknown* context_ = nullptr;
  // The HostLoop kind's timer: counts its calls.
  TimerCall ticker_{[] { record([](Vst3ViewsState& s) { ++s.ticks; }); }};
};

// ---- the classes --------------------------------------------------------------

krevlo_test::Vst3Class describeClass(int32 index) {
  return {classUid(kKinds[index]), kVstAudioEffectClass, kNames[index], ""};
}

FUnknown* createClass(int32 index) { return static_cast<IComponent*>(new Effect(kKinds[index])); }

void probeState(Vst3ViewsState* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  *out = gState;
}
const Vst3ViewsProbe kProbe = {probeState};

}  // namespace

// A first-version factory only.
const krevlo_test::Vst3Module krevlo_test::kVst3Module = {kClassCount, describeClass, createClass, true};

extern "C" {

__attribute__((visibility("default"))) const Vst3ViewsProbe* krevlo_vst3_views_probe() { return &kProbe; }
}
