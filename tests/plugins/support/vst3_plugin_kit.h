#pragma once
// What our VST3 test plug-ins share: UTF-16 texts, whole reads and writes of a
// stream, reference counting, and the module's factory and entry points. Each
// plug-in defines kVst3Module and keeps only its own behaviour; this library
// exports ModuleEntry, ModuleExit and GetPluginFactory for it, so it is linked
// whole into the module.
#include <atomic>
#include <cstring>
#include <cstddef>
#include <string>
#include <type_traits>

#include "platform/vst3/vst3_component.h"
#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_factory.h"
#include "platform/vst3/vst3_processor.h"
#include "platform/vst3/vst3_stream.h"
#include "platform/vst3/vst3_view.h"

namespace krevlo_test {

// `from` (ASCII) into `to`, at most n units with the terminating zero.
void copy16(Steinberg::char16* to, size_t n, const char* from);

// All of n bytes, or false.
bool readAll(Steinberg::IBStream* s, void* to, Steinberg::int32 n);
bool writeAll(Steinberg::IBStream* s, const void* from, Steinberg::int32 n);

// Reference counting for an object that frees itself at its last release,
// starting with one reference for its maker, and queryInterface over find(iid):
// every interface listed, FUnknown and IPluginBase as the first of them. Self
// may hide find to answer fewer. Any thread; the count is atomic.
template <class Self, class First, class... Others>
class Counted : public First, public Others... {
 public:
  Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override {
    void* found = static_cast<Self*>(this)->find(iid);
    *obj = found;
    if (!found) return Steinberg::kNoInterface;
    addRef();
    return Steinberg::kResultOk;
  }
  Steinberg::uint32 addRef() override { return ++refs_; }
  Steinberg::uint32 release() override {
    const Steinberg::uint32 left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

  void* find(const Steinberg::TUID iid) {
    if (Steinberg::FUnknown::iid.matches(iid) || First::iid.matches(iid)) return static_cast<First*>(this);
    if constexpr (std::is_base_of_v<Steinberg::IPluginBase, First>)
      if (Steinberg::IPluginBase::iid.matches(iid)) return static_cast<First*>(this);
    void* found = nullptr;
    ((found = found ? found : Others::iid.matches(iid) ? static_cast<Others*>(this) : nullptr), ...);
    return found;
  }

 protected:
  ~Counted() = default;

 private:
  std::atomic<Steinberg::uint32> refs_{1};
};

// A counted editor view for an X11 embed window, with what every test view
// answers alike: no keys or wheel, focus and a new frame taken, and a fixed
// size that fits any constraint unless Self says otherwise. Self attaches,
// removes and gives its size. Called on the host's main thread.
template <class Self>
class X11View : public Counted<Self, Steinberg::IPlugView> {
 public:
  Steinberg::tresult isPlatformTypeSupported(Steinberg::FIDString type) override {
    return type && std::strcmp(type, Steinberg::kPlatformTypeX11EmbedWindowID) == 0 ? Steinberg::kResultTrue
                                                                                     : Steinberg::kResultFalse;
  }
  Steinberg::tresult onWheel(float) override { return Steinberg::kResultFalse; }
  Steinberg::tresult onKeyDown(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult onKeyUp(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult onSize(Steinberg::ViewRect*) override { return Steinberg::kResultOk; }
  Steinberg::tresult onFocus(Steinberg::TBool) override { return Steinberg::kResultOk; }
  Steinberg::tresult setFrame(Steinberg::IPlugFrame* frame) override {
    frame_ = frame;
    return Steinberg::kResultOk;
  }
  Steinberg::tresult canResize() override { return Steinberg::kResultFalse; }
  Steinberg::tresult checkSizeConstraint(Steinberg::ViewRect*) override { return Steinberg::kResultOk; }

 protected:
  ~X11View() = default;

  Steinberg::IPlugFrame* frame_ = nullptr;
};

// A stereo effect whose component, processor and controller are one object,
// with what such test effects answer alike: one stereo main bus each way,
// 32-bit samples only, no routing, and state, activation and processing calls
// taken without a word. Self processes, reports its latency and describes its
// parameters. Called as the host calls each interface.
template <class Self>
class StereoEffect : public Counted<Self, Steinberg::Vst::IComponent, Steinberg::Vst::IAudioProcessor,
                                    Steinberg::Vst::IEditController> {
 public:
  using tresult = Steinberg::tresult;
  tresult terminate() override { return Steinberg::kResultOk; }

  // IComponent
  tresult getControllerClassId(Steinberg::TUID) override { return Steinberg::kResultFalse; }
  tresult setIoMode(Steinberg::Vst::IoMode) override { return Steinberg::kNotImplemented; }
  Steinberg::int32 getBusCount(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection) override {
    return type == Steinberg::Vst::kAudio ? 1 : 0;
  }
  tresult getBusInfo(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                     Steinberg::Vst::BusInfo& bus) override {
    using namespace Steinberg::Vst;
    if (type != kAudio || index != 0 || (dir != kInput && dir != kOutput)) return Steinberg::kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = 2;
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    return Steinberg::kResultOk;
  }
  tresult getRoutingInfo(Steinberg::Vst::RoutingInfo&, Steinberg::Vst::RoutingInfo&) override {
    return Steinberg::kNotImplemented;
  }
  tresult activateBus(Steinberg::Vst::MediaType, Steinberg::Vst::BusDirection, Steinberg::int32,
                      Steinberg::TBool) override {
    return Steinberg::kResultOk;
  }
  tresult setActive(Steinberg::TBool) override { return Steinberg::kResultOk; }
  tresult setState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
  tresult getState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }

  // IAudioProcessor
  tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement*, Steinberg::int32 numIns,
                             Steinberg::Vst::SpeakerArrangement*, Steinberg::int32 numOuts) override {
    return numIns == 1 && numOuts == 1 ? Steinberg::kResultOk : Steinberg::kResultFalse;
  }
  tresult getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                            Steinberg::Vst::SpeakerArrangement& arr) override {
    if ((dir != Steinberg::Vst::kInput && dir != Steinberg::Vst::kOutput) || index != 0)
      return Steinberg::kInvalidArgument;
    arr = Steinberg::Vst::SpeakerArr::kStereo;
    return Steinberg::kResultOk;
  }
  tresult canProcessSampleSize(Steinberg::int32 size) override {
    return size == Steinberg::Vst::kSample32 ? Steinberg::kResultTrue : Steinberg::kResultFalse;
  }
  tresult setupProcessing(Steinberg::Vst::ProcessSetup&) override { return Steinberg::kResultOk; }
  tresult setProcessing(Steinberg::TBool) override { return Steinberg::kResultOk; }
  Steinberg::uint32 getTailSamples() override { return 0; }

  // IEditController
  tresult setComponentState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
  tresult getParamValueByString(Steinberg::Vst::ParamID, Steinberg::Vst::TChar*,
                                Steinberg::Vst::ParamValue&) override {
    return Steinberg::kNotImplemented;
  }
  Steinberg::Vst::ParamValue normalizedParamToPlain(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue v) override {
    return v;
  }
  Steinberg::Vst::ParamValue plainParamToNormalized(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue v) override {
    return v;
  }

 protected:
  ~StereoEffect() = default;
};

// One class as the factory lists it.
struct Vst3Class {
  Steinberg::Uid cid;
  const char* category;
  std::string name;
  const char* subCategories;  // for the second and third factory versions
};

// A plug-in module: its classes and how it makes them. The factory is a static
// object, called from any thread one at a time, as the host does.
struct Vst3Module {
  Steinberg::int32 classCount;
  Vst3Class (*describe)(Steinberg::int32 index);
  // A new object of class `index` holding one reference; null: it refuses.
  Steinberg::FUnknown* (*create)(Steinberg::int32 index);
  // Only the first factory version, with names that are not Unicode.
  bool firstVersionOnly = false;
  void (*hostContext)(Steinberg::FUnknown* context) = nullptr;
  void (*entered)() = nullptr;  // at each ModuleEntry
};

extern const Vst3Module kVst3Module;

// Vst3Module::create of a module whose class 0 is a component and class 1 its
// separate controller.
template <class Component, class Controller>
Steinberg::FUnknown* createComponentOrController(Steinberg::int32 index) {
  if (index == 0) return static_cast<Steinberg::Vst::IComponent*>(new Component);
  return static_cast<Steinberg::Vst::IEditController*>(new Controller);
}

}  // namespace krevlo_test
