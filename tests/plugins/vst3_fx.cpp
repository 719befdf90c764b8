// Processing test plug-ins for the VST3 host: one bundle, one class per
// behaviour (vst3_fx_probe.h lists them), all stereo effects unless their buses
// say otherwise. What they see is recorded for the tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_host.h"
#include "platform/vst3/vst3_message.h"
#include "platform/vst3/vst3_processor.h"
#include "platform/vst3/vst3_view.h"
#include "plugins/support/vst3_plugin_kit.h"
#include "plugins/x11_test_editor.h"
#include "plugins/vst3_fx_probe.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

using krevlo_test::copy16;
using krevlo_test::readAll;
using krevlo_test::writeAll;

// Gives each kind its own class id by adding the kind's number to the second word, so Delay (2)
// gets 0x46580002 and DelayController (100) gets 0x46580064, while the other three words are the
// same for every class.
constexpr Uid classUid(Vst3FxKind kind) {
  return makeUid(0x4B525633, 0x46580000 + static_cast<uint32>(kind), 0x01020304, 0x0A0B0C0D);
}

// ---- records -------------------------------------------------------------

constexpr int kMaxChanges = 80;

// The latch flags further down are guarded by gLatchMutex, and the three counters are atomics that
// the probe reads without any lock.
std::mutex gMutex;  // guards everything below it
std::string gLog;
ProcessContext gContext{};
Vst3FxChange gChanges[kMaxChanges];
int gChangeCount = 0;
// This pointer holds no reference of its own. The reference is held through the handler_ of the
// Controls that last received a non-null handler, and that Controls clears gHandler when it lets
// go, unless a later object has replaced it.
IComponentHandler* gHandler = nullptr;  // the last one given to any object
std::u16string gGainTitle = u"Gain";
std::vector<std::pair<ParamID, int32>> gFlagOverrides;
// This is an index into a controller's parameter list, not a parameter id. While it is not -1, it
// applies to every object that has a controller.
int32 gRefusedInfo = -1;
// Used by the Gain kind's process at the end of each block. Any negative value falls back to the
// computed meter.
double gMeterOutput = -1.0;  // < 0: 1 - gain

// A deactivation held on the caller's thread until the test lets it go.
std::mutex gLatchMutex;
std::condition_variable gLatchChanged;
bool gHoldDeactivation = false;
bool gDeactivationWaiting = false;

// These counters are atomic, not under gMutex, so process can bump gBlocks and the probe lambdas
// can read them without taking a lock.
std::atomic<int> gLive{0};
std::atomic<int> gEntries{0};
std::atomic<int> gBlocks{0};

// Bounded: a test that never lets go fails on its own checks, not by hanging.
void waitWhileHeld() {
  // The wait predicate rechecks gHoldDeactivation, so spurious wakeups do not end the hold early.
  // After 10 s the call returns even if the hold is still on.
  std::unique_lock<std::mutex> lock(gLatchMutex);
  if (!gHoldDeactivation) return;
  // While this flag is set, probeDeactivationWaiting reports 1, which lets a test see that a
  // deactivation is parked here before it releases it.
  gDeactivationWaiting = true;
  gLatchChanged.notify_all();
  gLatchChanged.wait_for(lock, std::chrono::seconds(10), [] { return !gHoldDeactivation; });
  gDeactivationWaiting = false;
}

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLog += line;
  gLog += '\n';
}

// Copies at most N - 1 code units and always writes a terminating 0. A five-letter title in a
// 3-element array becomes its first two letters plus the terminator.
template <size_t N>
void copy16(char16 (&to)[N], const std::u16string& from) {
  size_t i = 0;
  for (; i + 1 < N && i < from.size(); ++i) to[i] = from[i];
  to[i] = 0;
}

// Stops at the first NUL or after `max` units. Any unit at or above 0x80 becomes '?', so the log
// stays single-byte text.
std::string narrow(const char16* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i]; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

// ---- parameters ------------------------------------------------------------

struct Param {
  ParameterInfo info;
  double value;
};

// The title fills both the long and the short title. The live value starts at the default, so a
// new object reports its default until it is set.
Param makeParam(ParamID id, const char16_t* title, const char16_t* units, int32 steps, double def, int32 flags) {
  Param p{};
  p.info.id = id;
  copy16(p.info.title, title);
  copy16(p.info.shortTitle, title);
  copy16(p.info.units, units);
  p.info.stepCount = steps;
  p.info.defaultNormalizedValue = def;
  p.info.flags = flags;
  p.value = def;
  return p;
}

// Only Gain, LatencyShift and DelayController have their own lists. Every other kind, including
// separate controllers such as FailingController, gets a single Gain parameter.
std::vector<Param> paramsOf(Vst3FxKind kind) {
  constexpr int32 kAuto = ParameterInfo::kCanAutomate;
  switch (kind) {
    case Vst3FxKind::Gain:
      return {makeParam(kFxGain, u"Gain", u"x", 0, 0.5, kAuto),
              makeParam(kFxOutputLevel, u"Output Level", u"dB", 0, 0.0, ParameterInfo::kIsReadOnly),
              makeParam(kFxMeter, u"Gain Reduction", u"dB", 0, 0.125, ParameterInfo::kIsReadOnly),
              makeParam(kFxBypass, u"Bypass", u"", 1, 0.0, kAuto | ParameterInfo::kIsBypass),
              makeParam(kFxHidden, u"Hidden", u"", 0, 0.0, ParameterInfo::kIsHidden),
              makeParam(kFxMode, u"Mode", u"", 2, 0.0, kAuto | ParameterInfo::kIsList)};
    case Vst3FxKind::LatencyShift:
      return {makeParam(kFxLatency, u"Latency", u"", 1, 0.0, kAuto)};
    case Vst3FxKind::DelayController:
      return {makeParam(kFxLevel, u"Level", u"", 0, 1.0, kAuto)};
    default:
      return {makeParam(kFxGain, u"Gain", u"x", 0, 0.5, kAuto)};
  }
}

// The controller half, shared by single objects and separate controllers.
class Controls {
 public:
  Controls(std::string name, Vst3FxKind kind) : name_(std::move(name)), kind_(kind), params_(paramsOf(kind)) {}
  // Clearing the handler on destruction gives back the reference setHandler took. It also clears
  // gHandler if that still points at this object's handler.
  ~Controls() { setHandler(nullptr); }

  int32 count() const { return static_cast<int32>(params_.size()); }

  // Takes gMutex because the title, flag overrides and refused index are shared test settings.
  // Overrides are applied in the order they were added, so the last one for an id wins.
  tresult info(int32 index, ParameterInfo& out) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (index < 0 || index >= count() || index == gRefusedInfo) return kInvalidArgument;
    out = params_[static_cast<size_t>(index)].info;
    if (kind_ == Vst3FxKind::Gain && out.id == kFxGain) copy16(out.title, gGainTitle);
    for (const auto& [id, flags] : gFlagOverrides)
      if (id == out.id) out.flags = flags;
    return kResultOk;
  }

  // A linear search by id that returns nullptr for unknown ids. It takes no lock itself, so
  // callers decide which mutex applies.
  Param* find(ParamID id) {
    for (auto& p : params_)
      if (p.info.id == id) return &p;
    return nullptr;
  }

  // The text is derived from the value passed in, not from the stored one. For example, the Gain
  // parameter at 0.25 reads "0.50" and the meter at 0.5 reads "-12.0".
  tresult text(ParamID id, ParamValue v, String128 out) {
    char buffer[64];
    if (id == kFxGain) {
      std::snprintf(buffer, sizeof buffer, "%.2f", 2.0 * v);
    } else if (id == kFxMeter) {
      std::snprintf(buffer, sizeof buffer, "%.1f", -24.0 * v);
    } else if (id == kFxMode) {
      static const char* const kModes[] = {"Soft", "Hard", "Clip"};
      // The value is clamped to [0, 1] and scaled to 0..2 before rounding, so the index stays
      // within the three names. For example, 0.6 gives 1.2, which rounds to 1, "Hard".
      std::snprintf(buffer, sizeof buffer, "%s", kModes[std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 2)]);
    } else if (find(id)) {
      std::snprintf(buffer, sizeof buffer, "%.3f", v);
    } else {
      return kInvalidArgument;
    }
    copy16(out, 128, buffer);
    return kResultOk;
  }

  // Unknown ids read as 0.0 rather than failing.
  ParamValue get(ParamID id) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    Param* p = find(id);
    return p ? p->value : 0.0;
  }

  tresult set(ParamID id, ParamValue v) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    Param* p = find(id);
    if (!p) return kInvalidArgument;
    p->value = v;
    return kResultOk;
  }

  // The new handler gets its reference before the lock is taken. The old one is released only
  // after the lock is dropped, so a release that runs code needing gMutex cannot deadlock on it.
  void setHandler(IComponentHandler* h) {
    if (h) h->addRef();
    IComponentHandler* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      old = handler_;
      handler_ = h;
      if (h) {
        gHandler = h;
      } else if (gHandler == old) {
        gHandler = nullptr;
      }
    }
    if (old) old->release();
  }

  // Returns a borrowed pointer without adding a reference. It stays valid only while this Controls
  // keeps it.
  IComponentHandler* handler() {
    std::lock_guard<std::mutex> lock(gMutex);
    return handler_;
  }

 private:
  const std::string name_;
  const Vst3FxKind kind_;
  std::vector<Param> params_;
  // This separates value reads and writes from gMutex, so setting a parameter never waits on the
  // log or the records.
  std::mutex valueMutex_;
  IComponentHandler* handler_ = nullptr;  // under gMutex
};

// ---- the view of the Gain kind -------------------------------------------

class View final : public krevlo_test::X11View<View> {
 public:
  // Views count as live objects alongside components and controllers, and their destruction is
  // logged as "View.free".
  View() { ++gLive; }
  ~View() {
    --gLive;
    note("View.free");
  }

  // The parent handle is logged as a number, and a null type is logged as empty. Attaching fails
  // with kResultFalse when the editor cannot open its 320 x 200 window.
  tresult attached(void* parent, FIDString type) override {
    note("View.attached " + std::to_string(reinterpret_cast<uintptr_t>(parent)) + " " + (type ? type : ""));
    return editor_.attached(this, frame_, parent, 320, 200) ? kResultOk : kResultFalse;
  }
  tresult removed() override {
    note("View.removed");
    editor_.removed();
    return kResultOk;
  }
  // Always reports the same fixed 320 x 200 rectangle that attached uses.
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = ViewRect{0, 0, 320, 200};
    return kResultOk;
  }

 private:
  krevlo_test::Vst3X11Editor editor_;
};

// ---- the component (and, for single objects, the controller) -------------

const char* nameOf(Vst3FxKind kind) {
  switch (kind) {
    case Vst3FxKind::Gain: return "Gain";
    case Vst3FxKind::Delay: return "Delay";
    case Vst3FxKind::LatencyShift: return "LatencyShift";
    case Vst3FxKind::Sidechain: return "Sidechain";
    case Vst3FxKind::NoCreate: return "NoCreate";
    case Vst3FxKind::InitFail: return "InitFail";
    case Vst3FxKind::NoProcessor: return "NoProcessor";
    case Vst3FxKind::NoController: return "NoController";
    case Vst3FxKind::BadController: return "BadController";
    case Vst3FxKind::NoInput: return "NoInput";
    case Vst3FxKind::Mono: return "Mono";
    case Vst3FxKind::No32: return "No32";
    case Vst3FxKind::Picky: return "Picky";
    case Vst3FxKind::NoStart: return "NoStart";
    case Vst3FxKind::FailProcess: return "FailProcess";
    case Vst3FxKind::DelayController: return "DelayController";
    case Vst3FxKind::FailingController: return "FailingController";
  }
  // Reached only for a value that is outside every listed kind.
  return "?";
}

// The same 64 is used as the length of the delay line, as Delay's reported latency and as the
// "latency" attribute in every "ready" message.
constexpr int kDelay = 64;

// Sends a message made by the host to `peer`.
void sendReady(FUnknown* context, IConnectionPoint* peer, const std::string& from) {
  // Without a context that answers IHostApplication, nothing is sent, which covers connect calls
  // made before initialize. The host reference obtained here is released at the end.
  IHostApplication* host = nullptr;
  if (!context || context->queryInterface(IHostApplication::iid.bytes, reinterpret_cast<void**>(&host)) != kResultOk)
    return;
  void* made = nullptr;
  TUID cid, iid;
  // The IMessage interface id is used both as the class to create and as the interface wanted
  // back, so the message comes from the host rather than from the plug-in.
  std::memcpy(cid, IMessage::iid.bytes, 16);
  std::memcpy(iid, IMessage::iid.bytes, 16);
  if (host->createInstance(cid, iid, &made) == kResultOk && made) {
    auto* message = static_cast<IMessage*>(made);
    message->setMessageID("ready");
    IAttributeList* attributes = message->getAttributes();
    attributes->setInt("latency", kDelay);
    attributes->setFloat("level", 0.5);
    // The name is widened byte by byte, which keeps ASCII names such as "Delay" intact.
    attributes->setString("from", std::u16string(from.begin(), from.end()).c_str());
    const uint8 blob[3] = {1, 2, 3};
    attributes->setBinary("blob", blob, sizeof blob);
    peer->notify(message);
    // This drops the reference that createInstance handed over after notify has returned.
    message->release();
  }
  host->release();
}

// What a notify brought, as one log line.
std::string describe(IMessage* message) {
  // With Delay's "ready", the line reads "ready latency=64 level=0.50 from=Delay blob=3
  // missing=no". A message with no ID shows "(none)".
  std::string line = message->getMessageID() ? message->getMessageID() : "(none)";
  IAttributeList* a = message->getAttributes();
  if (!a) return line;
  int64 latency = 0;
  double level = 0;
  // The buffer holds 8 UTF-16 units, so sizeof from passes 16 bytes. A name longer than seven
  // letters can come back only in part.
  char16 from[8] = {};
  const void* data = nullptr;
  uint32 size = 0;
  if (a->getInt("latency", latency) == kResultOk) line += " latency=" + std::to_string(latency);
  // std::to_string gives six decimals, so the first four characters keep two of them, for example
  // "0.500000" becomes "0.50".
  if (a->getFloat("level", level) == kResultOk) line += " level=" + std::to_string(level).substr(0, 4);
  // A buffer too small for the text gets what fits and a NUL.
  if (a->getString("from", from, sizeof from) == kResultOk) line += " from=" + narrow(from, 8);
  if (a->getBinary("blob", data, size) == kResultOk) line += " blob=" + std::to_string(size);
  // Asking for a key that was never set checks that the host's list reports a missing attribute as
  // a failure.
  if (a->getInt("missing", latency) != kResultOk) line += " missing=no";
  return line;
}

class Effect final
    : public krevlo_test::Counted<Effect, IComponent, IAudioProcessor, IEditController, IConnectionPoint> {
 public:
  // Delay starts with both delay lines zeroed, so its first 64 output samples are silence.
  explicit Effect(Vst3FxKind kind) : kind_(kind), name_(nameOf(kind)), controls_(name_, kind) {
    ++gLive;
    std::memset(delayL_, 0, sizeof delayL_);
    std::memset(delayR_, 0, sizeof delayR_);
  }
  ~Effect() {
    if (context_) context_->release();
    --gLive;
    note(name_ + ".free");
  }

  // These three kinds have no controller on the component itself. Delay and BadController name a
  // separate controller class instead, and NoController has neither.
  bool hasController() const {
    return kind_ != Vst3FxKind::Delay && kind_ != Vst3FxKind::NoController && kind_ != Vst3FxKind::BadController;
  }

  // FUnknown: the interfaces this kind has.
  void* find(const TUID iid) {
    // Hides interfaces per kind before the base lookup. IConnectionPoint is offered only by Delay,
    // because the other kinds are single objects with no separate half to talk to.
    if ((IAudioProcessor::iid.matches(iid) && kind_ == Vst3FxKind::NoProcessor) ||
        (IEditController::iid.matches(iid) && !hasController()) ||
        (IConnectionPoint::iid.matches(iid) && kind_ != Vst3FxKind::Delay))
      return nullptr;
    return Counted::find(iid);
  }

  // IPluginBase (both halves)
  tresult initialize(FUnknown* context) override {
    note(name_ + ".initialize");
    if (kind_ == Vst3FxKind::InitFail) return kResultFalse;
    // Refuses a second initialize while a context is held, and refuses a null context. InitFail
    // fails before keeping anything, so it holds no context afterwards.
    if (context_ || !context) return kResultFalse;
    context_ = context;
    context_->addRef();
    return kResultOk;
  }
  tresult terminate() override {
    note(name_ + ".terminate");
    controls_.setHandler(nullptr);
    if (context_) context_->release();
    context_ = nullptr;
    return kResultOk;
  }

  // IComponent
  tresult getControllerClassId(TUID classId) override {
    // Only Delay and BadController report a controller class. kResultFalse tells the host that the
    // remaining kinds have no separate controller.
    Uid id{};
    if (kind_ == Vst3FxKind::Delay)
      id = classUid(Vst3FxKind::DelayController);
    else if (kind_ == Vst3FxKind::BadController)
      id = classUid(Vst3FxKind::FailingController);
    else
      return kResultFalse;
    std::memcpy(classId, id.bytes, 16);
    return kResultOk;
  }
  tresult setIoMode(IoMode) override { return kNotImplemented; }
  int32 getBusCount(MediaType type, BusDirection dir) override {
    // Event buses exist only as Sidechain's single input.
    if (type == kEvent) return kind_ == Vst3FxKind::Sidechain && dir == kInput ? 1 : 0;
    if (type != kAudio) return 0;
    if (kind_ == Vst3FxKind::NoInput && dir == kInput) return 0;
    // Sidechain has a main bus and one aux bus per direction. NoInput has only outputs. Every
    // other kind has one main audio bus each way.
    return kind_ == Vst3FxKind::Sidechain ? 2 : 1;
  }
  tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
    if (dir != kInput && dir != kOutput) return kInvalidArgument;
    if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    // The direction check above keeps arrangement_ indexed by 0 or 1 only. A main bus shows 2
    // channels when its stored arrangement is stereo and 1 otherwise, aux buses show 1, and event
    // buses show 16.
    bus.channelCount = type == kEvent ? 16 : index == 0 ? (arrangement_[dir] == SpeakerArr::kStereo ? 2 : 1) : 1;
    copy16(bus.name, 128, index == 0 ? "Main" : "Side");
    bus.busType = index == 0 ? kMain : kAux;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    note(name_ + ".activateBus " + std::to_string(type) + " " + std::to_string(dir) + " " + std::to_string(index) +
         " " + std::to_string(state));
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    note(name_ + ".setActive " + std::to_string(state));
    // The deactivation is logged before it parks here, so a test sees it in the log while it
    // waits.
    if (!state) waitWhileHeld();
    // Only activation fails for NoStart. Deactivation still succeeds.
    if (state && kind_ == Vst3FxKind::NoStart) return kResultFalse;
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    // Gain: "GAIN" and the gain value; Delay: "DLY1" and the level, or nothing.
    char magic[4] = {};
    double value = 0;
    // The end seek reports the stream length. Only Delay treats a zero-length state as an accepted
    // state with nothing to load.
    int64 size = -1;
    if (kind_ == Vst3FxKind::Delay && state && state->seek(0, IBStream::kIBSeekEnd, &size) == kResultOk &&
        size == 0) {
      note(name_ + ".setState empty");
      return kResultOk;
    }
    // Rewinds in every case, because the length check above may have left the stream at its end.
    if (state) state->seek(0, IBStream::kIBSeekSet, nullptr);
    const char* want = kind_ == Vst3FxKind::Delay ? "DLY1" : "GAIN";
    // The expected layout is a 4-byte tag followed by 8 raw bytes of a double. A short stream, a
    // wrong tag or a null stream is refused without changing the value.
    if (!readAll(state, magic, 4) || std::memcmp(magic, want, 4) != 0 || !readAll(state, &value, 8)) {
      note(name_ + ".setState refused");
      return kResultFalse;
    }
    // Logs the value cut to four characters, so a Gain state of 0.25 logs "Gain.setState 0.25" and
    // later plays at twice that, a gain of 0.5.
    note(name_ + ".setState " + std::to_string(value).substr(0, 4));
    processValue_.store(value);
    // Only single objects keep the controller's Gain parameter in step with the state. Delay's
    // level reaches DelayController through setComponentState.
    if (hasController()) controls_.set(kFxGain, value);
    return kResultOk;
  }
  tresult getState(IBStream* state) override {
    const double value = processValue_.load();
    const char* magic = kind_ == Vst3FxKind::Delay ? "DLY1" : "GAIN";
    // Writes the same tag-and-double layout that setState reads, so a saved state can be loaded
    // back.
    return writeAll(state, magic, 4) && writeAll(state, &value, 8) ? kResultOk : kResultFalse;
  }

  // IAudioProcessor
  tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                             int32 numOuts) override {
    std::string line = name_ + ".setBusArrangements";
    for (int32 i = 0; i < numIns; ++i) line += " i" + std::to_string(inputs[i]);
    for (int32 i = 0; i < numOuts; ++i) line += " o" + std::to_string(outputs[i]);
    note(line);
    // The counts must match the declared audio buses exactly. Sidechain therefore needs two
    // arrangements each way, and NoInput needs zero inputs.
    if (numIns != getBusCount(kAudio, kInput) || numOuts != getBusCount(kAudio, kOutput)) return kResultFalse;
    // Mono refuses every call that gets past the count check, so it keeps its default mono
    // arrangements.
    if (kind_ == Vst3FxKind::Mono) return kResultFalse;
    // Only the main bus's arrangement is stored. Aux buses always stay mono.
    if (numIns > 0) arrangement_[kInput] = inputs[0];
    if (numOuts > 0) arrangement_[kOutput] = outputs[0];
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (dir != kInput && dir != kOutput) return kInvalidArgument;
    if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
    // Aux buses are always reported as mono, whatever arrangement the host proposed for them.
    arr = index == 0 ? arrangement_[dir] : SpeakerArr::kMono;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override {
    return size == kSample32 && kind_ != Vst3FxKind::No32 ? kResultTrue : kResultFalse;
  }
  uint32 getLatencySamples() override {
    if (kind_ == Vst3FxKind::Delay) return kDelay;
    // Zero for every kind except LatencyShift, which is the only one that changes latency_.
    return static_cast<uint32>(latency_.load());
  }
  tresult setupProcessing(ProcessSetup& setup) override {
    note(name_ + ".setupProcessing " + std::to_string(setup.processMode) + " " +
         std::to_string(setup.symbolicSampleSize) + " " + std::to_string(setup.maxSamplesPerBlock) + " " +
         std::to_string(static_cast<int64>(setup.sampleRate)));
    // Any rate other than exactly 48000 fails for Picky. The rate is logged cut to a whole number.
    if (kind_ == Vst3FxKind::Picky && setup.sampleRate != 48000.0) return kResultFalse;
    return kResultOk;
  }
  tresult setProcessing(TBool state) override {
    note(name_ + ".setProcessing " + std::to_string(state));
    // A stop is a break in the audio: the delay line's tail goes, as common
    // frameworks' effects clear theirs.
    if (!state) {
      // delayPos_ is kept and only the stored samples are zeroed, so after a restart the next 64
      // output samples are silence.
      std::memset(delayL_, 0, sizeof delayL_);
      std::memset(delayR_, 0, sizeof delayR_);
    }
    return kNotImplemented;  // as many plug-ins answer
  }
  tresult process(ProcessData& data) override {
    // Both the block count and the recording happen before any check, so refused blocks are
    // counted and their parameter changes still apply.
    ++gBlocks;
    record(data);
    // Every kind needs a main input and a main output of at least two channels. Only the first two
    // channels of each are used.
    if (data.numInputs < 1 || data.numOutputs < 1 || data.inputs[0].numChannels < 2 ||
        data.outputs[0].numChannels < 2)
      return kResultFalse;
    float** in = data.inputs[0].channelBuffers32;
    float** out = data.outputs[0].channelBuffers32;
    const int32 n = data.numSamples;
    // FailProcess fills both output channels with 99.0 before reporting failure, so a test can
    // check whether the host uses output from a failed block.
    if (kind_ == Vst3FxKind::FailProcess) {
      for (int32 i = 0; i < n; ++i) out[0][i] = out[1][i] = 99.0f;
      return kResultFalse;
    }
    // Every further bus must have as many channels as it was declared with.
    for (int32 b = 1; b < data.numInputs; ++b)
      for (int32 c = 0; c < data.inputs[b].numChannels; ++c)
        if (!data.inputs[b].channelBuffers32[c]) return kResultFalse;
    // Touches the first sample of every extra output channel, so each declared channel must have a
    // buffer there.
    for (int32 b = 1; b < data.numOutputs; ++b)
      for (int32 c = 0; c < data.outputs[b].numChannels; ++c) data.outputs[b].channelBuffers32[c][0] = 0.0f;

    // Delay's level comes from processValue_, which starts at 1.0 and follows Level changes
    // recorded for the block.
    if (kind_ == Vst3FxKind::Delay) {
      const float level = static_cast<float>(processValue_.load());
      for (int32 i = 0; i < n; ++i) {
        const float l = in[0][i], r = in[1][i];
        // The delay line is read before it is written at the same slot, which gives exactly 64
        // samples of delay. An impulse at input sample 0 comes out at output sample 64.
        out[0][i] = delayL_[delayPos_] * level;
        out[1][i] = delayR_[delayPos_] * level;
        delayL_[delayPos_] = l;
        delayR_[delayPos_] = r;
        delayPos_ = (delayPos_ + 1) % kDelay;
      }
      return kResultOk;
    }
    // Gain is twice the stored value, so the default 0.5 passes audio unchanged. Bypass forces
    // unity gain, whatever the value.
    const float gain = bypass_ ? 1.0f : static_cast<float>(2.0 * processValue_.load());
    for (int32 i = 0; i < n; ++i) {
      out[0][i] = in[0][i] * gain;
      out[1][i] = in[1][i] * gain;
    }
    if (kind_ == Vst3FxKind::Gain && data.outputParameterChanges) {
      double meter;
      {
        std::lock_guard<std::mutex> lock(gMutex);
        meter = gMeterOutput;
      }
      // Without an override, the meter is one minus the current value. For example, a value of
      // 0.25 reports 0.75.
      if (meter < 0) meter = 1.0 - processValue_.load();
      int32 q = 0, p = 0;
      // The read-only Output Level gets a fixed 0.5 at offset 0 in every block that has an output
      // change list.
      if (IParamValueQueue* other = data.outputParameterChanges->addParameterData(kFxOutputLevel, q))
        other->addPoint(0, 0.5, p);
      if (IParamValueQueue* queue = data.outputParameterChanges->addParameterData(kFxMeter, q)) {
        queue->addPoint(0, 0.9, p);  // an earlier point: only the last counts
        // The final point sits at the last sample of the block, after the 0.9 point at offset 0.
        queue->addPoint(n - 1, meter, p);
      }
    }
    return kResultOk;
  }
  // Delay reports an infinite tail. Every other kind reports 48000 samples.
  uint32 getTailSamples() override { return kind_ == Vst3FxKind::Delay ? kInfiniteTail : 48000; }

  // IEditController (single objects)
  tresult setComponentState(IBStream*) override { return kNotImplemented; }
  int32 getParameterCount() override { return controls_.count(); }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override { return controls_.info(index, info); }
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 string) override {
    return controls_.text(id, v, string);
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  // Plain and normalized values are the same number for every parameter, in both directions.
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override { return controls_.get(id); }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    note(name_ + ".setParamNormalized " + std::to_string(id) + " " + std::to_string(v).substr(0, 4));
    const tresult r = controls_.set(id, v);
    if (kind_ == Vst3FxKind::LatencyShift && id == kFxLatency) {
      // Values from 0.5 upward select 128 samples of latency, and values below select 0.
      const int next = v >= 0.5 ? 128 : 0;
      // exchange returns the old latency, so a restart is asked for only when it changes. Setting
      // 0.7 and then 0.9 restarts once. The handler pointer is read under gMutex but called
      // without holding it.
      if (latency_.exchange(next) != next)
        if (IComponentHandler* h = controls_.handler()) h->restartComponent(kLatencyChanged);
    }
    return r;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    note(name_ + ".setComponentHandler " + (handler ? "set" : "null"));
    controls_.setHandler(handler);
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    // Only the Gain kind asked for "editor" makes a view. The host receives the view and owns it.
    if (kind_ != Vst3FxKind::Gain || !name || std::strcmp(name, "editor") != 0) return nullptr;
    note("Gain.createView");
    return new View;
  }

  // IConnectionPoint (Delay)
  tresult connect(IConnectionPoint* other) override {
    note(name_ + ".connect");
    // Only one peer at a time. A second connect is refused until disconnect clears the first.
    if (!other || peer_) return kResultFalse;
    peer_ = other;
    // Sending on connect means each side receives "ready" as soon as the host joins them, provided
    // it was initialized with a host context.
    sendReady(context_, peer_, name_);
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* other) override {
    note(name_ + ".disconnect");
    // Only the peer that is currently connected can be disconnected. Any other pointer, including
    // null, is refused.
    if (other != peer_) return kResultFalse;
    peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* message) override {
    note(name_ + ".notify " + describe(message));
    return kResultOk;
  }

 private:
  void record(ProcessData& data) {
    // Input changes set the values the block plays with.
    IParameterChanges* changes = data.inputParameterChanges;
    // A null change list counts as zero queues, so such a block leaves the recorded changes
    // untouched.
    const int32 queues = changes ? changes->getParameterCount() : 0;
    std::lock_guard<std::mutex> lock(gMutex);
    if (data.processContext) gContext = *data.processContext;
    // The record is reset only when the block carries queues, so the probe keeps the changes of
    // the last block that had any.
    if (queues > 0) gChangeCount = 0;
    for (int32 q = 0; q < queues; ++q) {
      IParamValueQueue* queue = changes->getParameterData(q);
      if (!queue) continue;
      for (int32 i = 0; i < queue->getPointCount(); ++i) {
        int32 offset = 0;
        ParamValue value = 0;
        if (queue->getPoint(i, offset, value) != kResultOk) continue;
        // Points beyond 80 are not recorded, but they are still applied below.
        if (gChangeCount < kMaxChanges) gChanges[gChangeCount++] = {queue->getParameterId(), offset, value};
        // Points are applied in order, so the last point of a queue sets the value the whole block
        // plays with.
        if (queue->getParameterId() == kFxGain || queue->getParameterId() == kFxLevel) processValue_.store(value);
        // Bypass is on from 0.5 upward.
        if (queue->getParameterId() == kFxBypass) bypass_ = value >= 0.5;
      }
    }
  }

  const Vst3FxKind kind_;
  const std::string name_;
  FUnknown* context_ = nullptr;
  Controls controls_;
  IConnectionPoint* peer_ = nullptr;
  // These initializers read kind_, which is declared earlier and therefore already set. Moving
  // kind_ below them would read it uninitialized.
  SpeakerArrangement arrangement_[2] = {kind_ == Vst3FxKind::Mono ? SpeakerArr::kMono : SpeakerArr::kStereo,
                                        kind_ == Vst3FxKind::Mono ? SpeakerArr::kMono : SpeakerArr::kStereo};
  // Delay's level starts at 1.0, so its echo is at full level. Every other kind starts at 0.5, a
  // gain of 1.
  std::atomic<double> processValue_{kind_ == Vst3FxKind::Delay ? 1.0 : 0.5};
  bool bypass_ = false;
  std::atomic<int> latency_{0};
  // These lines are only used by Delay. The other kinds carry them zeroed.
  float delayL_[kDelay], delayR_[kDelay];
  int delayPos_ = 0;
};

// ---- separate controllers -------------------------------------------------

class Controller final : public krevlo_test::Counted<Controller, IEditController, IConnectionPoint> {
 public:
  explicit Controller(Vst3FxKind kind) : kind_(kind), name_(nameOf(kind)), controls_(name_, kind) { ++gLive; }
  ~Controller() {
    if (context_) context_->release();
    --gLive;
    note(name_ + ".free");
  }

  tresult initialize(FUnknown* context) override {
    note(name_ + ".initialize");
    // FailingController always fails after logging. Unlike Effect, an existing context is not
    // checked, so a second initialize takes one more reference.
    if (kind_ == Vst3FxKind::FailingController || !context) return kResultFalse;
    context_ = context;
    context_->addRef();
    return kResultOk;
  }
  tresult terminate() override {
    note(name_ + ".terminate");
    controls_.setHandler(nullptr);
    if (context_) context_->release();
    context_ = nullptr;
    return kResultOk;
  }

  tresult setComponentState(IBStream* state) override {
    char magic[4] = {};
    double level = 0;
    // Expects Delay's component state ("DLY1" and an 8-byte level) and copies the level into the
    // Level parameter.
    if (!readAll(state, magic, 4) || std::memcmp(magic, "DLY1", 4) != 0 || !readAll(state, &level, 8)) {
      note(name_ + ".setComponentState refused");
      return kResultFalse;
    }
    note(name_ + ".setComponentState " + std::to_string(level).substr(0, 4));
    // This keeps the controller's Level in step with the level the component plays with.
    controls_.set(kFxLevel, level);
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    char magic[4] = {};
    int32 counter = 0;
    // The controller's own state is the tag "CTL1" followed by a 4-byte counter.
    if (!readAll(state, magic, 4) || std::memcmp(magic, "CTL1", 4) != 0 || !readAll(state, &counter, 4))
      return kResultFalse;
    note(name_ + ".setState " + std::to_string(counter));
    uiCounter_ = counter;
    return kResultOk;
  }
  tresult getState(IBStream* state) override {
    // The counter is incremented before it is written, so each save stores one more than the last.
    // After setState 5, the next getState writes 6.
    ++uiCounter_;
    return writeAll(state, "CTL1", 4) && writeAll(state, &uiCounter_, 4) ? kResultOk : kResultFalse;
  }
  int32 getParameterCount() override { return controls_.count(); }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override { return controls_.info(index, info); }
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 string) override {
    return controls_.text(id, v, string);
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override { return controls_.get(id); }
  // Unlike Effect, this neither logs nor reacts to latency.
  tresult setParamNormalized(ParamID id, ParamValue v) override { return controls_.set(id, v); }
  tresult setComponentHandler(IComponentHandler* handler) override {
    note(name_ + ".setComponentHandler " + (handler ? "set" : "null"));
    controls_.setHandler(handler);
    return kResultOk;
  }
  IPlugView* createView(FIDString) override { return nullptr; }

  tresult connect(IConnectionPoint* other) override {
    note(name_ + ".connect");
    if (!other || peer_) return kResultFalse;
    peer_ = other;
    // Uses the context from initialize. A controller that was never initialized connects without
    // sending "ready".
    sendReady(context_, peer_, name_);
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* other) override {
    note(name_ + ".disconnect");
    if (other != peer_) return kResultFalse;
    peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* message) override {
    note(name_ + ".notify " + describe(message));
    return kResultOk;
  }

 private:
  const Vst3FxKind kind_;
  const std::string name_;
  FUnknown* context_ = nullptr;
  Controls controls_;
  IConnectionPoint* peer_ = nullptr;
  int32 uiCounter_ = 0;
};

// ---- the factory ------------------------------------------------------------

constexpr Vst3FxKind kEffects[] = {
    Vst3FxKind::Gain,        Vst3FxKind::Delay,         Vst3FxKind::LatencyShift, Vst3FxKind::Sidechain,
    Vst3FxKind::NoCreate,    Vst3FxKind::InitFail,      Vst3FxKind::NoProcessor,  Vst3FxKind::NoController,
    Vst3FxKind::BadController, Vst3FxKind::NoInput,     Vst3FxKind::Mono,         Vst3FxKind::No32,
    Vst3FxKind::Picky,       Vst3FxKind::NoStart,       Vst3FxKind::FailProcess,
};
// Separate controllers come after all the effects, so effect indices match their position in
// kEffects.
constexpr Vst3FxKind kControllers[] = {Vst3FxKind::DelayController, Vst3FxKind::FailingController};
constexpr int32 kEffectCount = sizeof kEffects / sizeof kEffects[0];
// There are 15 effects and 2 controllers, which makes 17 classes.
constexpr int32 kClassCount = kEffectCount + 2;

Vst3FxKind kindAt(int32 index) {
  // Indices from kEffectCount upward map onto kControllers, so index 15 is DelayController and 16
  // is FailingController.
  return index < kEffectCount ? kEffects[index] : kControllers[index - kEffectCount];
}

krevlo_test::Vst3Class describeClass(int32 index) {
  const Vst3FxKind kind = kindAt(index);
  // Effects are audio effect classes with the "Fx|Dynamics" subcategory. Controllers are
  // controller classes with an empty one.
  return {classUid(kind), index < kEffectCount ? kVstAudioEffectClass : kVstComponentControllerClass,
          std::string("Fx ") + nameOf(kind), index < kEffectCount ? "Fx|Dynamics" : ""};
}

FUnknown* createClass(int32 index) {
  const Vst3FxKind kind = kindAt(index);
  // Creation fails for NoCreate by returning null, although the class is still listed.
  if (kind == Vst3FxKind::NoCreate) return nullptr;
  // Converting through one interface first gives a single unambiguous FUnknown pointer, because
  // the object has several FUnknown bases.
  if (index < kEffectCount) return static_cast<IComponent*>(new Effect(kind));
  return static_cast<IEditController*>(new Controller(kind));
}

void noteHostContext(FUnknown* context) { note(std::string("Factory.setHostContext ") + (context ? "set" : "null")); }

// ---- the probe ---------------------------------------------------------------

size_t probeLog(char* out, size_t capacity) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A capacity of 0 only asks for the size.
  if (capacity == 0) return gLog.size();
  // Copies at most capacity - 1 bytes and always terminates. The full length is returned, so the
  // caller can detect truncation, for example 100 bytes of log with capacity 50 copies 49 bytes
  // and returns 100.
  const size_t n = std::min(capacity - 1, gLog.size());
  std::memcpy(out, gLog.data(), n);
  out[n] = 0;
  return gLog.size();
}

void probeClearLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLog.clear();
}

// Copies the context of the last block that carried one. It stays zeroed until such a block
// arrives.
void probeLastContext(ProcessContext* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  *out = gContext;
}

int probeLastChanges(Vst3FxChange* out, int capacity) {
  std::lock_guard<std::mutex> lock(gMutex);
  int n = 0;
  // Returns how many changes were copied, at most capacity and at most the number recorded.
  for (; n < gChangeCount && n < capacity; ++n) out[n] = gChanges[n];
  return n;
}

// The handler is called outside the records' lock, as the host may call back in.
IComponentHandler* takeHandler() {
  std::lock_guard<std::mutex> lock(gMutex);
  // The reference is added under the lock, so the handler survives even if its object drops it
  // while the caller is using it. The caller releases it.
  if (gHandler) gHandler->addRef();
  return gHandler;
}

int probeRestart(int32_t flags) {
  IComponentHandler* h = takeHandler();
  // -100 means that no handler has been given to any object.
  if (!h) return -100;
  const tresult r = h->restartComponent(flags);
  h->release();
  return r;
}

int probeEdit(uint32_t id, double value) {
  IComponentHandler* h = takeHandler();
  if (!h) return -100;
  // The edit is bracketed by beginEdit and endEdit, as for a gesture, and the result of
  // performEdit is returned.
  h->beginEdit(id);
  const tresult r = h->performEdit(id, value);
  h->endEdit(id);
  h->release();
  return r;
}

// The id is ignored. Only the Gain kind's Gain parameter takes the title.
void probeSetTitle(uint32_t, const char16_t* title) {
  std::lock_guard<std::mutex> lock(gMutex);
  gGainTitle = title;
}

void probeSetFlags(uint32_t id, int32_t flags) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Overrides accumulate and are never removed. The latest one for an id is applied last and so
  // wins.
  gFlagOverrides.emplace_back(id, flags);
}

void probeRefuseInfo(int32_t index) {
  std::lock_guard<std::mutex> lock(gMutex);
  // -1 turns refusal off, because no index is -1.
  gRefusedInfo = index;
}

void probeSetMeterOutput(double value) {
  std::lock_guard<std::mutex> lock(gMutex);
  gMeterOutput = value;
}

void probeHoldDeactivation(int on) {
  std::lock_guard<std::mutex> lock(gLatchMutex);
  // Waking the waiters lets a parked deactivation see the hold cleared at once instead of waiting
  // out the 10 s.
  gHoldDeactivation = on != 0;
  gLatchChanged.notify_all();
}

int probeDeactivationWaiting() {
  std::lock_guard<std::mutex> lock(gLatchMutex);
  return gDeactivationWaiting ? 1 : 0;
}

// Positional initialization: the order must follow the members of Vst3FxProbe exactly.
const Vst3FxProbe kProbe = {
    probeLog,         probeClearLog, [] { return gLive.load(); }, [] { return gEntries.load(); },
    [] { return gBlocks.load(); }, probeLastContext, probeLastChanges, probeRestart, probeEdit, probeSetTitle,
    probeSetFlags,    probeRefuseInfo, probeSetMeterOutput, probeHoldDeactivation, probeDeactivationWaiting,
};

}  // namespace

// ModuleEntry calls are counted through `entered`, and the host context given to the factory is
// only logged.
const krevlo_test::Vst3Module krevlo_test::kVst3Module = {
    .classCount = kClassCount,
    .describe = describeClass,
    .create = createClass,
    .hostContext = noteHostContext,
    .entered = [] { ++gEntries; },
};

extern "C" {

// extern "C" with default visibility exports the name unmangled, so tests can look it up in the
// already loaded image.
__attribute__((visibility("default"))) const Vst3FxProbe* krevlo_vst3_fx_probe() { return &kProbe; }
}
