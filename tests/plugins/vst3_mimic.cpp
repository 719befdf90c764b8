// A VST3 test effect with habits that shipped effects have and a host must
// cope with, in a component with a separate edit controller:
// - its processor returns at once from a process call of 0 samples, without
//   reading the parameter changes it carries, so it learns edits only from
//   blocks with samples;
// - it announces a new latency itself, from inside process, through the
//   component handler (which it shares with its controller inside the module);
// - it reports its output peak as a read-only output parameter, which its
//   controller keeps and its editor (the shared X11 test editor) draws as a
//   meter; the controller records which thread handed each value over;
// - its component or controller save can be made to fail.
// It records what it sees for the tests (vst3_mimic_probe.h).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_message.h"
#include "platform/vst3/vst3_processor.h"
#include "plugins/support/vst3_plugin_kit.h"
#include "plugins/vst3_mimic_probe.h"
#include "plugins/x11_test_editor.h"

using namespace Steinberg;
using namespace Steinberg::Vst;
using krevlo_test::copy16;
using krevlo_test::readAll;
using krevlo_test::writeAll;

namespace {

// Both defaults are normalized. In process the gain is 2.0 × level, so a level of 0.5 passes audio
// unchanged. latencyOf(0.0625) = lround(0.0625 × 64) = 4 samples.
constexpr double kLevelDefault = 0.5, kLatencyDefault = 0.0625;  // 4 samples
// These four bytes open the component state. readState rejects any stream that starts otherwise,
// so both setState and setComponentState refuse it.
constexpr char kMagic[4] = {'M', 'I', 'M', '1'};

// gMutex guards gRecord. The processor and the controller write the record through note, on
// whatever thread calls them, and probeRecord copies it out under the same lock.
std::mutex gMutex;
Vst3MimicRecord gRecord{};
// Bits set by the test through probeSwitches. The two getState methods read them on every call, so
// a failure can be switched on and off between saves.
std::atomic<uint32_t> gSwitches{0};
// The handler of the last controller given one; the processor announces its
// latency through it, as an effect whose halves share one object in memory.
std::atomic<IComponentHandler*> gHandler{nullptr};

// Applies a change to the shared record under gMutex, so writes from the audio thread and the main
// thread never overlap.
template <typename F>
void note(F change) {
  std::lock_guard<std::mutex> lock(gMutex);
  change(gRecord);
}

// The component's state: magic, level, latency.
bool readState(IBStream* s, double& level, double& latency) {
  // Reads fields in the order getState writes them: 4 magic bytes, then level and latency as raw
  // 8-byte doubles. A short read or a wrong magic returns false, and callers then store nothing.
  char magic[4] = {};
  return readAll(s, magic, 4) && std::memcmp(magic, kMagic, 4) == 0 && readAll(s, &level, 8) &&
         readAll(s, &latency, 8);
}

// Clamps to [0, 1], scales to 0..64 samples and rounds. For example, 0.5 gives 32, 1.3 clamps to
// 64, and 0.06 gives lround(3.84) = 4, the same as the default.
uint32 latencyOf(double normalized) {
  return static_cast<uint32>(std::lround(std::fmin(std::fmax(normalized, 0.0), 1.0) * 64));
}

// One object serves as both audio component and processor. level_ and latency_ are the processor's
// own copy of the parameters; they change only through setState and through process on blocks that
// have samples. activeLatency_ is what the host is told, and it is fixed at activation.
class Effect final : public krevlo_test::Counted<Effect, IComponent, IAudioProcessor, IConnectionPoint> {
 public:
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }

  // Names the separate controller class, which describeClass lists at index 1.
  tresult getControllerClassId(TUID classId) override {
    std::memcpy(classId, kMimicControllerUid.bytes, 16);
    return kResultOk;
  }
  tresult setIoMode(IoMode) override { return kNotImplemented; }
  int32 getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  // Only audio bus 0 exists. Input and output get the same stereo description, differing only in
  // direction.
  tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
    if (type != kAudio || index != 0) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = 2;
    copy16(bus.name, 128, "Main");
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  // Latency is sampled only when activating, so a latency that process picks up shows in
  // getLatencySamples only after the host deactivates and activates again. Deactivation is not
  // counted.
  tresult setActive(TBool state) override {
    if (state) activeLatency_.store(latencyOf(latency_.load()));
    if (state) note([](Vst3MimicRecord& r) { ++r.activations; });
    return kResultOk;
  }
  // A bad stream returns before storing anything, so the effect keeps its current values.
  tresult setState(IBStream* state) override {
    double level = 0, latency = 0;
    if (!readState(state, level, latency)) return kResultFalse;
    level_.store(level);
    latency_.store(latency);
    return kResultOk;
  }
  // With the fail bit set, nothing is written and the save reports failure. Otherwise it writes
  // magic, level and latency, the layout readState expects.
  tresult getState(IBStream* state) override {
    if (gSwitches.load() & kMimicFailComponentSave) return kResultFalse;
    const double level = level_.load(), latency = latency_.load();
    return writeAll(state, kMagic, 4) && writeAll(state, &level, 8) && writeAll(state, &latency, 8) ? kResultOk
                                                                                                     : kResultFalse;
  }

  // Accepts any call that gives exactly one input and one output bus. The speaker arrangements
  // themselves are not looked at.
  tresult setBusArrangements(SpeakerArrangement*, int32 numIns, SpeakerArrangement*, int32 numOuts) override {
    return numIns == 1 && numOuts == 1 ? kResultOk : kResultFalse;
  }
  tresult getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  // Only 32-bit samples, since process touches channelBuffers32 alone.
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultTrue : kResultFalse; }
  uint32 getLatencySamples() override { return activeLatency_.load(); }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  // Stores the calling thread for each switch on and off, so tests can see which threads the host
  // used.
  tresult setProcessing(TBool state) override {
    const std::thread::id self = std::this_thread::get_id();
    note([state, self](Vst3MimicRecord& r) {
      if (state) {
        ++r.processingOn;
        r.onThread = self;
      } else {
        ++r.processingOff;
        r.offThread = self;
      }
    });
    return kResultOk;
  }
  tresult process(ProcessData& data) override {
    const int32 n = data.numSamples;
    // With 0 samples the parameter changes in this call are dropped, not kept for later. A host
    // that flushes edits with an empty block therefore never updates level_ or latency_.
    if (n == 0) {
      // Nothing to render, so nothing is looked at.
      note([](Vst3MimicRecord& r) { ++r.emptyBlocks; });
      return kResultOk;
    }
    // From each queue only the last point is applied, so a ramp inside a block lands as its final
    // value. Queues with no points, or whose last point cannot be read, are skipped.
    IParameterChanges* changes = data.inputParameterChanges;
    const int32 queues = changes ? changes->getParameterCount() : 0;
    bool latencyMoved = false;
    for (int32 q = 0; q < queues; ++q) {
      IParamValueQueue* queue = changes->getParameterData(q);
      const int32 points = queue ? queue->getPointCount() : 0;
      int32 offset = 0;
      ParamValue value = 0;
      if (points < 1 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
      if (queue->getParameterId() == kMimicLevel) level_.store(value);
      if (queue->getParameterId() == kMimicLatency) {
        // Compares sample counts, not raw values. Moving from 0.0625 to 0.06 stays at 4 samples
        // and announces nothing. Each latency queue overwrites latencyMoved, so the last one
        // decides.
        latencyMoved = latencyOf(value) != latencyOf(latency_.load());
        latency_.store(value);
      }
    }
    const double level = level_.load();
    // Records the level in force for this block, after its changes were applied.
    note([level](Vst3MimicRecord& r) {
      ++r.blocks;
      r.level = level;
    });
    float peak = 0.0f;
    // Scales channels 0 and 1 by 2 × level. The peak is the largest absolute output sample and is
    // not clamped, so a level of 1.0 with a full-scale input sends 2.0.
    if (data.numInputs > 0 && data.numOutputs > 0) {
      const auto gain = static_cast<float>(2.0 * level);
      for (int32 c = 0; c < 2; ++c)
        for (int32 i = 0; i < n; ++i) {
          const float v = data.inputs[0].channelBuffers32[c][i] * gain;
          data.outputs[0].channelBuffers32[c][i] = v;
          peak = std::fmax(peak, std::fabs(v));
        }
    }
    // Sends the peak as a single point at the block's last sample on the read-only output
    // parameter. A host that forwards it calls Controller::setParamNormalized with kMimicOutput.
    if (IParameterChanges* out = data.outputParameterChanges) {
      int32 q = 0, p = 0;
      if (IParamValueQueue* meter = out->addParameterData(kMimicOutput, q)) meter->addPoint(n - 1, peak, p);
    }
    // Announces the change from the audio thread, through whichever handler gHandler last
    // received. getLatencySamples keeps the old count until setActive(true) runs again.
    if (latencyMoved)
      if (IComponentHandler* handler = gHandler.load()) handler->restartComponent(kLatencyChanged);
    return kResultOk;
  }
  uint32 getTailSamples() override { return 0; }

  // Any non-null peer is accepted, and messages are ignored. The halves share only gHandler and
  // the state stream, not anything sent through IConnectionPoint.
  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kResultFalse; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  // level_ and latency_ are normalized. activeLatency_ is in samples and starts at
  // latencyOf(kLatencyDefault) = 4.
  std::atomic<double> level_{kLevelDefault}, latency_{kLatencyDefault};
  std::atomic<uint32> activeLatency_{latencyOf(kLatencyDefault)};
};

// The editor: the shared X11 child window, with the output meter drawn from
// what the controller was last given.
class View final : public krevlo_test::X11View<View> {
 public:
  static constexpr int kWidth = 160, kHeight = 120;

  // Keeps the controller alive for as long as the view exists; the destructor drops the reference.
  explicit View(IEditController* controller) : controller_(controller) { controller_->addRef(); }
  ~View() { controller_->release(); }

  // On attach, the meter starts from the controller's last output value instead of waiting for the
  // next one. If the editor fails to attach, the meter is not touched.
  tresult attached(void* parent, FIDString) override {
    if (!editor_.attached(this, frame_, parent, kWidth, kHeight)) return kResultFalse;
    krevlo_test::x11Editor().setMeter(controller_->getParamNormalized(kMimicOutput));
    return kResultOk;
  }
  tresult removed() override {
    editor_.removed();
    return kResultOk;
  }
  // The size is always the fixed 160 × 120, and a null pointer is rejected.
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = ViewRect{0, 0, kWidth, kHeight};
    return kResultOk;
  }

 private:
  IEditController* const controller_;
  krevlo_test::Vst3X11Editor editor_;
};

// Keeps values in values_, indexed directly by ParamID 1..3 under mutex_. The values come from the
// component state, from host edits and from output values the host forwards.
class Controller final : public krevlo_test::Counted<Controller, IEditController, IConnectionPoint> {
 public:
  tresult initialize(FUnknown*) override { return kResultOk; }
  // Passing null releases the handler and clears gHandler if it still holds that handler, so the
  // processor has no handler left to announce through.
  tresult terminate() override {
    setComponentHandler(nullptr);
    return kResultOk;
  }

  // Takes level and latency from the component state. The output value is left as it was.
  tresult setComponentState(IBStream* state) override {
    double level = 0, latency = 0;
    if (!readState(state, level, latency)) return kResultFalse;
    std::lock_guard<std::mutex> lock(mutex_);
    values_[kMimicLevel] = level;
    values_[kMimicLatency] = latency;
    return kResultOk;
  }
  tresult setState(IBStream*) override { return kResultOk; }
  // The controller's state is a fixed 4-byte tag, and setState ignores whatever it is given.
  tresult getState(IBStream* state) override {
    if (gSwitches.load() & kMimicFailControllerSave) return kResultFalse;
    return writeAll(state, "VIEW", 4) ? kResultOk : kResultFalse;
  }
  // IDs are index + 1: Level, Latency and Output. Only Output is read-only.
  int32 getParameterCount() override { return 3; }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    static const char* const kTitles[] = {"Level", "Latency", "Output"};
    if (index < 0 || index > 2) return kInvalidArgument;
    info = ParameterInfo{};
    info.id = static_cast<ParamID>(index + 1);
    copy16(info.title, 128, kTitles[index]);
    copy16(info.shortTitle, 128, kTitles[index]);
    // 64 steps give 65 values, matching the 0..64 sample counts latencyOf produces.
    info.stepCount = index == 1 ? 64 : 0;
    info.defaultNormalizedValue = index == 0 ? kLevelDefault : index == 1 ? kLatencyDefault : 0.0;
    info.flags = index == 2 ? ParameterInfo::kIsReadOnly : ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  // Every parameter shows its normalized value to three decimals; for example, 0.5 becomes
  // "0.500".
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 string) override {
    if (id < 1 || id > 3) return kInvalidArgument;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    copy16(string, 128, text);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  // Plain and normalized values are the same for every parameter.
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  // IDs outside 1..3 read as 0 rather than failing.
  ParamValue getParamNormalized(ParamID id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return id >= 1 && id <= 3 ? values_[id] : 0.0;
  }
  // Any value is stored unclamped. Only Output has further effects: it updates the shared meter
  // and is recorded.
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    if (id < 1 || id > 3) return kInvalidArgument;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_[id] = v;
    }
    // What an editor's meter would draw from, and whether it came on the
    // thread that made this controller, the one an editor lives on.
    if (id == kMimicOutput) {
      krevlo_test::x11Editor().setMeter(v);
      // creator_ is the thread that constructed this controller. An output value handed over on
      // any other thread is counted as off the main thread.
      const bool offMain = std::this_thread::get_id() != creator_;
      note([v, offMain](Vst3MimicRecord& r) {
        ++r.outputCalls;
        r.outputValue = v;
        if (offMain) ++r.outputOffMain;
      });
    }
    return kResultOk;
  }
  // Takes the new reference before swapping and drops the old one after unlocking, so a release
  // never runs under mutex_. Passing the same handler again adds one reference and drops one,
  // leaving the count unchanged.
  tresult setComponentHandler(IComponentHandler* handler) override {
    if (handler) handler->addRef();
    IComponentHandler* old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = handler_;
      handler_ = handler;
    }
    // The newest non-null handler from any controller wins gHandler. Clearing only succeeds while
    // gHandler still holds this controller's old handler, so a handler set later by another
    // controller survives.
    if (handler)
      gHandler.store(handler);
    else if (old)
      gHandler.compare_exchange_strong(old, nullptr);
    if (old) old->release();
    return kResultOk;
  }
  // Only the editor view type is served, and each call makes a new View holding this controller.
  IPlugView* createView(FIDString name) override {
    return name && std::strcmp(name, ViewType::kEditor) == 0 ? new View(this) : nullptr;
  }

  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kResultFalse; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  const std::thread::id creator_ = std::this_thread::get_id();
  std::mutex mutex_;
  // Index 0 is unused so ParamIDs index the array directly. Output starts at 0.
  double values_[4] = {0.0, kLevelDefault, kLatencyDefault, 0.0};
  IComponentHandler* handler_ = nullptr;
};

// Index 0 is the effect, and every other index describes the controller.
krevlo_test::Vst3Class describeClass(int32 index) {
  if (index == 0) return {kMimicEffectUid, kVstAudioEffectClass, "Mimic Effect", "Fx|Dynamics"};
  return {kMimicControllerUid, kVstComponentControllerClass, "Mimic Controller", ""};
}

void probeRecord(Vst3MimicRecord* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  *out = gRecord;
}

// Replaces all bits at once; passing 0 clears every failure switch.
void probeSwitches(uint32_t switches) { gSwitches.store(switches); }

const Vst3MimicProbe kProbe = {probeRecord, probeSwitches};

}  // namespace

// Declares two classes, built by the kit from the Effect and Controller types.
const krevlo_test::Vst3Module krevlo_test::kVst3Module = {
    2, describeClass, krevlo_test::createComponentOrController<Effect, Controller>};

extern "C" {
// Uses C linkage and default visibility so tests can look it up by name in the loaded module.
__attribute__((visibility("default"))) const Vst3MimicProbe* krevlo_vst3_mimic_probe() { return &kProbe; }
}
