// A VST3 test effect built the way most VST3 effects are: a component whose
// processor keeps its own copy of the parameters and learns them only from the
// parameter changes of process, and a separate edit controller that is reset
// from the component's state. The processor also drives values of its own
// (output parameter changes), and its latency follows a parameter once it is
// activated again, which the controller asks for with kLatencyChanged.
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_message.h"
#include "platform/vst3/vst3_processor.h"
#include "plugins/support/vst3_plugin_kit.h"
#include "plugins/vst3_split_probe.h"

using namespace Steinberg;
using namespace Steinberg::Vst;
using krevlo_test::copy16;
using krevlo_test::readAll;
using krevlo_test::writeAll;

namespace {

// Both defaults are normalized. In process the gain is 4.0 × level, so 0.25 is unity, and
// latencyOf(0.0625) = 4 samples.
constexpr double kLevelDefault = 0.25, kLatencyDefault = 0.0625;  // 4 samples
// readState rejects any state stream that does not begin with these four bytes.
constexpr char kMagic[4] = {'S', 'P', 'L', '1'};

// gMutex guards gRecord, which note writes and probeRecord copies out.
std::mutex gMutex;
Vst3SplitRecord gRecord{};

template <typename F>
void note(F change) {
  std::lock_guard<std::mutex> lock(gMutex);
  change(gRecord);
}

// The component's state: magic, level, latency.
bool readState(IBStream* s, double& level, double& latency) {
  // Reads the layout getState writes: magic, then level and latency as raw 8-byte doubles. Any
  // short read or mismatch fails the whole read.
  char magic[4] = {};
  return readAll(s, magic, 4) && std::memcmp(magic, kMagic, 4) == 0 && readAll(s, &level, 8) &&
         readAll(s, &latency, 8);
}

uint32 latencyOf(double normalized) { return static_cast<uint32>(std::lround(std::fmin(std::fmax(normalized, 0.0), 1.0) * 64)); }


// The processor's level_ and latency_ change only through setState and process parameter changes;
// nothing the controller holds reaches them. activeLatency_ is what the host sees, fixed at
// activation.
class Effect final : public krevlo_test::Counted<Effect, IComponent, IAudioProcessor, IConnectionPoint> {
 public:
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }

  tresult getControllerClassId(TUID classId) override {
    std::memcpy(classId, kSplitControllerUid.bytes, 16);
    return kResultOk;
  }
  tresult setIoMode(IoMode) override { return kNotImplemented; }
  int32 getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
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
  // A new latency reaches getLatencySamples only at the next activation. Both activations and
  // deactivations are counted.
  tresult setActive(TBool state) override {
    if (state) activeLatency_.store(latencyOf(latency_.load()));
    note([state](Vst3SplitRecord& r) { ++(state ? r.activations : r.deactivations); });
    return kResultOk;
  }
  // On a bad stream nothing is stored.
  tresult setState(IBStream* state) override {
    double level = 0, latency = 0;
    if (!readState(state, level, latency)) return kResultFalse;
    level_.store(level);
    latency_.store(latency);
    return kResultOk;
  }
  // Any failed write makes the save report failure.
  tresult getState(IBStream* state) override {
    const double level = level_.load(), latency = latency_.load();
    return writeAll(state, kMagic, 4) && writeAll(state, &level, 8) && writeAll(state, &latency, 8) ? kResultOk
                                                                                                     : kResultFalse;
  }

  tresult setBusArrangements(SpeakerArrangement*, int32 numIns, SpeakerArrangement*, int32 numOuts) override {
    return numIns == 1 && numOuts == 1 ? kResultOk : kResultFalse;
  }
  tresult getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultTrue : kResultFalse; }
  uint32 getLatencySamples() override { return activeLatency_.load(); }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  // Changes are applied even on blocks of 0 samples, so a host can flush edits with an empty
  // block. From each queue only the last point is taken, and queues without a readable last point
  // are skipped.
  tresult process(ProcessData& data) override {
    IParameterChanges* changes = data.inputParameterChanges;
    const int32 queues = changes ? changes->getParameterCount() : 0;
    for (int32 q = 0; q < queues; ++q) {
      IParamValueQueue* queue = changes->getParameterData(q);
      const int32 points = queue ? queue->getPointCount() : 0;
      int32 offset = 0;
      ParamValue value = 0;
      if (points < 1 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
      if (queue->getParameterId() == kSplitLevel) level_.store(value);
      if (queue->getParameterId() == kSplitLatency) latency_.store(value);
    }
    // Counts empty and non-empty blocks separately and records the level in force after this
    // block's changes.
    const double level = level_.load();
    const int32 n = data.numSamples;
    note([n, level](Vst3SplitRecord& r) {
      ++(n > 0 ? r.blocks : r.emptyBlocks);
      r.level = level;
    });
    // Audio and output values are produced only when there are samples and both buses are present.
    // Channels 0 and 1 are scaled by 4 × level.
    if (n > 0 && data.numInputs > 0 && data.numOutputs > 0) {
      const auto gain = static_cast<float>(4.0 * level);
      for (int32 c = 0; c < 2; ++c)
        for (int32 i = 0; i < n; ++i)
          data.outputs[0].channelBuffers32[c][i] = data.inputs[0].channelBuffers32[c][i] * gain;
      if (IParameterChanges* out = data.outputParameterChanges) {
        int32 q = 0, p = 0;
        // Sends Follower as 1 − level and the meter as level / 2, each as one point at offset 0.
        // For example, level 0.25 sends 0.75 and 0.125. The controller learns them only if the
        // host forwards them.
        if (IParamValueQueue* follower = out->addParameterData(kSplitFollower, q)) follower->addPoint(0, 1.0 - level, p);
        if (IParamValueQueue* meter = out->addParameterData(kSplitMeter, q)) meter->addPoint(0, level / 2, p);
      }
    }
    return kResultOk;
  }
  uint32 getTailSamples() override { return 0; }

  // Any non-null peer is accepted, and messages are ignored.
  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kResultFalse; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  std::atomic<double> level_{kLevelDefault}, latency_{kLatencyDefault};
  std::atomic<uint32> activeLatency_{latencyOf(kLatencyDefault)};
};

// Keeps values in values_, indexed by ParamID 1..4 under mutex_. It is reset from the component
// state and asks for a restart when a Latency edit changes the sample count.
class Controller final : public krevlo_test::Counted<Controller, IEditController, IConnectionPoint> {
 public:
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override {
    setComponentHandler(nullptr);
    return kResultOk;
  }

  // Everything the controller shows comes from the component's state.
  tresult setComponentState(IBStream* state) override {
    double level = 0, latency = 0;
    if (!readState(state, level, latency)) return kResultFalse;
    std::lock_guard<std::mutex> lock(mutex_);
    values_[kSplitLevel] = level;
    values_[kSplitLatency] = latency;
    return kResultOk;
  }
  // The controller keeps no state of its own; saving and loading both succeed without touching the
  // stream.
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  // IDs are index + 1: Level, Latency (64 steps), Follower and Gain Reduction. Only Gain Reduction
  // is read-only.
  int32 getParameterCount() override { return 4; }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    static const char* const kTitles[] = {"Level", "Latency", "Follower", "Gain Reduction"};
    if (index < 0 || index > 3) return kInvalidArgument;
    info = ParameterInfo{};
    info.id = static_cast<ParamID>(index + 1);
    copy16(info.title, 128, kTitles[index]);
    copy16(info.shortTitle, 128, kTitles[index]);
    info.stepCount = index == 1 ? 64 : 0;
    info.defaultNormalizedValue = index == 0 ? kLevelDefault : index == 1 ? kLatencyDefault : 0.0;
    info.flags = index == 3 ? ParameterInfo::kIsReadOnly : ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  // Every parameter shows its normalized value to three decimals.
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 string) override {
    if (id < 1 || id > 4) return kInvalidArgument;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    copy16(string, 128, text);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  // IDs outside 1..4 read as 0.
  ParamValue getParamNormalized(ParamID id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return id >= 1 && id <= 4 ? values_[id] : 0.0;
  }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    if (id < 1 || id > 4) return kInvalidArgument;
    double old;
    IComponentHandler* handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = values_[id];
      values_[id] = v;
      // The handler is copied under the lock and called after it is released. A host that calls
      // back into getParamNormalized from restartComponent therefore does not wait on the
      // non-recursive mutex_.
      handler = handler_;
    }
    // Asks for a restart only when the sample count changes. 0.0625 to 0.07 stays at lround(4.48)
    // = 4 and sends nothing, while 0.0625 to 0.5 goes from 4 to 32 and requests kLatencyChanged.
    if (id == kSplitLatency && latencyOf(old) != latencyOf(v) && handler) handler->restartComponent(kLatencyChanged);
    return kResultOk;
  }
  // Takes the new reference first and drops the old one after unlocking, so passing the same
  // handler twice leaves its count unchanged.
  tresult setComponentHandler(IComponentHandler* handler) override {
    if (handler) handler->addRef();
    IComponentHandler* old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = handler_;
      handler_ = handler;
    }
    if (old) old->release();
    return kResultOk;
  }
  // There is no editor; every view request returns null.
  IPlugView* createView(FIDString) override { return nullptr; }

  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kResultFalse; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  std::mutex mutex_;
  // Index 0 is unused so ParamIDs 1..4 index directly. Follower and Gain Reduction start at 0.
  double values_[5] = {0.0, kLevelDefault, kLatencyDefault, 0.0, 0.0};
  IComponentHandler* handler_ = nullptr;
};

// Index 0 is the effect, and every other index describes the controller.
krevlo_test::Vst3Class describeClass(int32 index) {
  if (index == 0) return {kSplitEffectUid, kVstAudioEffectClass, "Split Effect", "Fx|Delay"};
  return {kSplitControllerUid, kVstComponentControllerClass, "Split Controller", ""};
}

void probeRecord(Vst3SplitRecord* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  *out = gRecord;
}

const Vst3SplitProbe kProbe = {probeRecord};

}  // namespace

// Declares two classes, built by the kit from the Effect and Controller types.
const krevlo_test::Vst3Module krevlo_test::kVst3Module = {
    2, describeClass, krevlo_test::createComponentOrController<Effect, Controller>};

extern "C" {
// Uses C linkage and default visibility so tests can find the probe by name.
__attribute__((visibility("default"))) const Vst3SplitProbe* krevlo_vst3_split_probe() { return &kProbe; }
}
