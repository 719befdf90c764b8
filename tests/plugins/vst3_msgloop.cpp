// A VST3 test effect whose own messages run the way some plug-in frameworks
// run theirs on Linux, so that a host which serves them only while an editor
// is open is caught:
// - The module has one message queue, read through an eventfd. Its own thread
//   serves it while the eventfd is on no host loop, until a host's run loop
//   calls the fd handler from another thread: that thread then becomes the
//   message thread, and the module's own one stops, to start again only when
//   the last instance is gone.
// - The run loops it knows are the one the factory got from setHostContext
//   (held by each instance for its whole life), and each open view's frame.
//   The eventfd is registered on one of them at a time; with none, nothing
//   serves the queue once the host has taken it over.
// - One parameter, "Switch" (on by default), is applied only by a message:
//   on, the effect halves its input and reports 4 samples of latency; off, it
//   passes its input through with none, and asks the host to restart it for
//   the new latency.
// Its view embeds the shared X11 test editor and posts a message when attached.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>


#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_host.h"
#include "platform/vst3/vst3_processor.h"
#include "platform/vst3/vst3_run_loop.h"
#include "platform/vst3/vst3_view.h"
#include "plugins/support/vst3_plugin_kit.h"
#include "plugins/vst3_msgloop_probe.h"
#include "plugins/x11_test_editor.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr ParamID kSwitch = 1;
constexpr int kOnLatency = 4;

std::mutex gStateMutex;
Vst3MsgLoopState gState{};

template <class F>
void record(F change) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  change(gState);
}

// ---- the module's messages ------------------------------------------------

class Messages final : public Linux::IEventHandler {
 public:
  Messages() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Messages() {
    stopOwnThread();
    ::close(fd_);
  }

  tresult queryInterface(const TUID iid, void** obj) override {
    if (FUnknown::iid.matches(iid) || Linux::IEventHandler::iid.matches(iid)) {
      *obj = static_cast<Linux::IEventHandler*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1000; }
  uint32 release() override { return 1000; }

  // The host's loop found the eventfd readable: its thread takes over.
  void onFDIsSet(Linux::FileDescriptor) override {
    if (std::this_thread::get_id() != ownThreadId()) {
      stopOwnThread();
      record([](Vst3MsgLoopState& s) { s.hostServes = 1; });
    }
    drain();
  }

  void post(std::function<void()> message) {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queue_.push_back(std::move(message));
    }
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
    wake_.notify_one();
  }

  // Instances come and go on the host's main thread.
  void instanceCame() {
    if (live_++ == 0 && !own_.joinable()) startOwnThread();
  }
  void instanceGone() {
    if (--live_ == 0 && !own_.joinable()) {
      record([](Vst3MsgLoopState& s) { s.hostServes = 0; });
      startOwnThread();
    }
  }

  // The eventfd follows the lowest loop known, as a framework keeping them in
  // an ordered set does.
  void addLoop(Linux::IRunLoop* loop) { changeLoops([&] { loops_.insert(loop); }); }
  void removeLoop(Linux::IRunLoop* loop) {
    changeLoops([&] {
      if (auto it = loops_.find(loop); it != loops_.end()) loops_.erase(it);
    });
  }

 private:
  template <class F>
  void changeLoops(F change) {
    if (attached_) attached_->unregisterEventHandler(this);
    attached_ = nullptr;
    change();
    if (!loops_.empty() && (*loops_.begin())->registerEventHandler(this, fd_) == kResultTrue)
      attached_ = *loops_.begin();
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      hostAttached_ = attached_ != nullptr;
    }
    wake_.notify_one();
  }

  void drain() {
    std::lock_guard<std::mutex> serving(drainMutex_);
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    for (;;) {
      std::function<void()> message;
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty()) return;
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      message();
      record([](Vst3MsgLoopState& s) { ++s.messagesRun; });
    }
  }

  std::thread::id ownThreadId() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return ownId_;
  }
  void startOwnThread() {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stop_ = false;
    }
    own_ = std::thread([this] {
      {
        std::lock_guard<std::mutex> lock(threadMutex_);
        ownId_ = std::this_thread::get_id();
      }
      // It leaves the queue to a host loop the eventfd is registered on, so
      // that the host's first call always finds a message and takes over.
      std::unique_lock<std::mutex> lock(queueMutex_);
      for (;;) {
        wake_.wait(lock, [this] { return stop_ || (!hostAttached_ && !queue_.empty()); });
        if (stop_) return;
        lock.unlock();
        drain();
        lock.lock();
      }
    });
  }
  void stopOwnThread() {
    if (!own_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stop_ = true;
    }
    wake_.notify_one();
    own_.join();
    std::lock_guard<std::mutex> lock(threadMutex_);
    ownId_ = {};
  }

  const int fd_;
  std::mutex queueMutex_, drainMutex_, threadMutex_;
  std::deque<std::function<void()>> queue_;
  std::thread own_;
  std::thread::id ownId_;
  std::condition_variable wake_;
  bool stop_ = false;          // under queueMutex_
  bool hostAttached_ = false;  // under queueMutex_: the eventfd is on a host loop
  int live_ = 0;
  std::multiset<Linux::IRunLoop*> loops_;
  Linux::IRunLoop* attached_ = nullptr;
};

Messages gMessages;
Linux::IRunLoop* gFactoryLoop = nullptr;  // from setHostContext; null when the context had none

void takeHostContext(FUnknown* context) {
  if (gFactoryLoop) gFactoryLoop->release();
  gFactoryLoop = nullptr;
  void* loop = nullptr;
  if (context && context->queryInterface(Linux::IRunLoop::iid.bytes, &loop) == kResultOk && loop)
    gFactoryLoop = static_cast<Linux::IRunLoop*>(loop);
  record([](Vst3MsgLoopState& s) { s.factoryLoop = gFactoryLoop ? 1 : 0; });
}

// ---- the view --------------------------------------------------------------

constexpr int kWidth = 300, kHeight = 180;

class View final : public krevlo_test::X11View<View> {
 public:
  View() {
    record([](Vst3MsgLoopState& s) { ++s.live; });
  }
  ~View() {
    record([](Vst3MsgLoopState& s) { --s.live; });
  }

  tresult attached(void* parent, FIDString) override {
    if (!frame_) return kResultFalse;
    void* loop = nullptr;
    if (frame_->queryInterface(Linux::IRunLoop::iid.bytes, &loop) == kResultOk && loop) {
      frameLoop_ = static_cast<Linux::IRunLoop*>(loop);
      gMessages.addLoop(frameLoop_);
    }
    // A repaint, say: the first message while the editor is open.
    gMessages.post([] {});
    return editor_.attached(this, frame_, parent, kWidth, kHeight) ? kResultOk : kResultFalse;
  }
  tresult removed() override {
    editor_.removed();
    if (frameLoop_) {
      gMessages.removeLoop(frameLoop_);
      frameLoop_->release();
      frameLoop_ = nullptr;
    }
    return kResultOk;
  }
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = ViewRect{0, 0, kWidth, kHeight};
    return kResultOk;
  }

 private:
  Linux::IRunLoop* frameLoop_ = nullptr;
  krevlo_test::Vst3X11Editor editor_;
};

// ---- the effect --------------------------------------------------------------

class Effect final : public krevlo_test::StereoEffect<Effect> {
 public:
  Effect() : loop_(gFactoryLoop) {
    record([](Vst3MsgLoopState& s) {
      ++s.live;
      s.applied = 1;
    });
    gMessages.instanceCame();
    if (loop_) {
      loop_->addRef();
      gMessages.addLoop(loop_);
    }
  }
  ~Effect() {
    if (loop_) {
      gMessages.removeLoop(loop_);
      loop_->release();
    }
    gMessages.instanceGone();
    if (IComponentHandler* handler = handler_.load()) handler->release();
    record([](Vst3MsgLoopState& s) { --s.live; });
  }

  tresult initialize(FUnknown* context) override { return context ? kResultOk : kResultFalse; }

  // IAudioProcessor
  uint32 getLatencySamples() override { return on_.load() ? kOnLatency : 0; }
  tresult process(ProcessData& data) override {
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultOk;
    const float gain = on_.load() ? 0.5f : 1.0f;
    for (int32 c = 0; c < 2 && c < data.inputs[0].numChannels && c < data.outputs[0].numChannels; ++c)
      for (int32 i = 0; i < data.numSamples; ++i)
        data.outputs[0].channelBuffers32[c][i] = data.inputs[0].channelBuffers32[c][i] * gain;
    return kResultOk;
  }

  // IEditController
  int32 getParameterCount() override { return 1; }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    info = ParameterInfo{};
    info.id = kSwitch;
    krevlo_test::copy16(info.title, 128, "Switch");
    info.stepCount = 1;
    info.defaultNormalizedValue = 1.0;
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 text) override {
    if (id != kSwitch) return kInvalidArgument;
    krevlo_test::copy16(text, 128, v >= 0.5 ? "On" : "Off");
    return kResultOk;
  }
  ParamValue getParamNormalized(ParamID id) override { return id == kSwitch ? value_.load() : 0.0; }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    if (id != kSwitch) return kInvalidArgument;
    value_ = v;
    addRef();
    gMessages.post([this, on = v >= 0.5] {
      if (on_.exchange(on) != on) {
        record([on](Vst3MsgLoopState& s) { s.applied = on ? 1 : 0; });
        if (IComponentHandler* handler = handler_.load()) handler->restartComponent(kLatencyChanged);
      }
      release();
    });
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    if (handler) handler->addRef();
    if (IComponentHandler* old = handler_.exchange(handler)) old->release();
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    if (!name || std::strcmp(name, ViewType::kEditor) != 0) return nullptr;
    return new View;
  }

 private:
  Linux::IRunLoop* const loop_;  // the factory's, held for the instance's life
  std::atomic<IComponentHandler*> handler_{nullptr};
  std::atomic<double> value_{1.0};
  std::atomic<bool> on_{true};
};

// ---- the class --------------------------------------------------------------

krevlo_test::Vst3Class describeClass(int32) {
  return {makeUid(0x4B525633, kMsgLoopWord, 0x01020304, 0x0A0B0C0D), kVstAudioEffectClass, "MsgLoop Switch", "Fx"};
}

FUnknown* createClass(int32) { return static_cast<IComponent*>(new Effect); }

void probeState(Vst3MsgLoopState* out) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  *out = gState;
}
const Vst3MsgLoopProbe kProbe = {probeState};

}  // namespace

const krevlo_test::Vst3Module krevlo_test::kVst3Module = {1, describeClass, createClass, false, takeHostContext};

extern "C" {

__attribute__((visibility("default"))) const Vst3MsgLoopProbe* krevlo_vst3_msgloop_probe() { return &kProbe; }
}
