#include "hosting/vst3_plugin.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "hosting/plugin_rules.h"
#include "hosting/transport_math.h"
#include "util/clock.h"
#include "hosting/vst3_window.h"
#include "platform/vst3/vst3_host_application.h"
#include "platform/vst3/vst3_memory_stream.h"
#include "platform/vst3/vst3_strings.h"

namespace bridge {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr uint32 kTimeFlags = ProcessContext::kContTimeValid | ProcessContext::kTimeSigValid |
                              ProcessContext::kBarPositionValid | ProcessContext::kTempoValid |
                              ProcessContext::kProjectTimeMusicValid;

// A sample position cut toward zero; never an out-of-range or non-finite cast.
int64 toSamples(double position) { return saturatedInt64(std::trunc(position)); }

std::string text128(const String128& text) { return toUtf8(text, std::size(text)); }

// The plug-in whose audio-thread call (process, reset, stop) this thread is
// inside: what the plug-in calls back from there must neither allocate nor lock.
thread_local const void* tAudioCallOf = nullptr;

class AudioCall {
 public:
  explicit AudioCall(const void* plugin) : saved_(tAudioCallOf) { tAudioCallOf = plugin; }
  ~AudioCall() { tAudioCallOf = saved_; }
  AudioCall(const AudioCall&) = delete;
  AudioCall& operator=(const AudioCall&) = delete;

 private:
  const void* saved_;
};

}  // namespace

FUnknown* vst3HostContext() {
  // Plug-ins may keep the context past any host's life, so it is never freed.
  static HostApplication* const app = new HostApplication(u"Krevlo Bridge");
  return static_cast<IHostApplication*>(app);
}

Vst3Plugin::Vst3Plugin(std::shared_ptr<VST3::Hosting::Module> module, IPtr<Vst3HostContext> moduleContext,
                       double sampleRate, std::shared_ptr<ClapWakeup> wakeup)
    : module_(std::move(module)),
      moduleContext_(std::move(moduleContext)),
      sampleRate_(sampleRate),
      wakeup_(std::move(wakeup)) {
  table_ = std::make_shared<const ParamTable>();
  if (wakeup_) wakeup_->add(this, [this] { serviceRequests(); });
}

// Undoes only what open really did: a half-made plug-in lands here too, and a
// component that never started is not stopped, one that never initialised not
// terminated.
Vst3Plugin::~Vst3Plugin() {
  if (wakeup_) wakeup_->remove(this);
  dropWindow();
  // The chain's worker has stopped it before handing it over; one that was
  // processed outside a chain is stopped here.
  if (processor_ && processing_.load()) processor_->setProcessing(false);
  if (component_ && active_) component_->setActive(false);
  if (controller_ && handlerSet_) controller_->setComponentHandler(nullptr);
  if (connected_) {
    componentConnection_->disconnect(controllerConnection_.get());
    controllerConnection_->disconnect(componentConnection_.get());
  }
  processData_.unprepare();
  if (separateController_ && controllerInitialized_) controller_->terminate();
  if (componentInitialized_) component_->terminate();
  hostContext_->close();
  view_ = {};
  controllerConnection_ = {};
  componentConnection_ = {};
  controller_ = {};
  processor_ = {};
  component_ = {};
  // Last: the plug-in may move its handlers on the module's loop while it
  // goes, and those it left there go with it.
  if (counted_) moduleContext_->instanceGone(this);
  module_.reset();
}

std::string Vst3Plugin::open(const TUID classId, int maxBlock) {
  IPluginFactory* factory = module_ ? module_->getFactory().get() : nullptr;
  if (!factory) return "could not create the plug-in";
  if (!moduleContext_) return "could not create the plug-in";
  moduleContext_->instanceCame();
  counted_ = true;
  // What the plug-in registers on its module's loop while it opens is its own.
  Vst3HostContext::Opening opening(*moduleContext_.get(), this);
  // Some frameworks take their run loop only from here, for every instance
  // they make later.
  if (auto f3 = queryInterface<IPluginFactory3>(factory)) f3->setHostContext(moduleContext_->unknown());

  void* made = nullptr;
  if (factory->createInstance(classId, IComponent::iid.bytes, &made) != kResultOk || !made)
    return "could not create the plug-in";
  component_ = IPtr<IComponent>::adopt(static_cast<IComponent*>(made));
  // A component whose initialize failed is never terminated.
  if (component_->initialize(hostContext_->unknown()) != kResultOk) return "could not create the plug-in";
  componentInitialized_ = true;

  processor_ = queryInterface<IAudioProcessor>(component_.get());
  if (!processor_) return "not an audio effect";

  if (std::string error = openController(); !error.empty()) return error;

  makeEditTable(controller_->getParameterCount());
  controller_->setComponentHandler(&handler_);
  handlerSet_ = true;

  if (std::string error = prepareBuses(); !error.empty()) return error;

  if (processor_->canProcessSampleSize(kSample32) != kResultOk) return "the plug-in does not process 32-bit audio";

  maxBlock_ = std::max(maxBlock, 1);
  ProcessSetup setup{kRealtime, kSample32, maxBlock_, sampleRate_};
  if (processor_->setupProcessing(setup) != kResultOk) return refusedRateText(sampleRate_);
  if (component_->setActive(true) != kResultOk) return "could not start the plug-in";
  active_ = true;

  processData_.prepare(*component_.get(), maxBlock_);
  processData_.inputParameterChanges = &inputChanges_;
  processData_.outputParameterChanges = &outputChanges_;
  processData_.processContext = &context_;
  setProcessing(true);  // its answer does not stop the plug-in

  buildParamTable();
  return "";
}

std::string Vst3Plugin::openController() {
  controller_ = queryInterface<IEditController>(component_.get());
  if (controller_) {
    controllerInitialized_ = true;  // the component itself
    return "";
  }
  constexpr const char* kNoController = "the plug-in has no edit controller";
  TUID controllerId = {};
  if (component_->getControllerClassId(controllerId) != kResultOk) return kNoController;
  void* made = nullptr;
  IPluginFactory* factory = module_->getFactory().get();
  if (factory->createInstance(controllerId, IEditController::iid.bytes, &made) != kResultOk || !made)
    return kNoController;
  auto controller = IPtr<IEditController>::adopt(static_cast<IEditController*>(made));
  // Released, not terminated, when its initialize fails.
  if (controller->initialize(hostContext_->unknown()) != kResultOk) return kNoController;
  controller_ = std::move(controller);
  controllerInitialized_ = true;
  separateController_ = true;

  componentConnection_ = queryInterface<IConnectionPoint>(component_.get());
  controllerConnection_ = queryInterface<IConnectionPoint>(controller_.get());
  if (componentConnection_ && controllerConnection_) {
    componentConnection_->connect(controllerConnection_.get());
    controllerConnection_->connect(componentConnection_.get());
    connected_ = true;
  }
  auto stream = IPtr<MemoryStream>::adopt(new MemoryStream);
  if (component_->getState(stream.get()) == kResultOk) {
    stream->rewind();
    controller_->setComponentState(stream.get());
  }
  return "";
}

std::string Vst3Plugin::prepareBuses() {
  const int32 inputs = std::min(component_->getBusCount(kAudio, kInput), HostProcessData::kMaxBuses);
  const int32 outputs = std::min(component_->getBusCount(kAudio, kOutput), HostProcessData::kMaxBuses);
  if (inputs < 1 || outputs < 1) return "not an effect with an audio input";

  std::vector<SpeakerArrangement> ins(static_cast<size_t>(inputs), SpeakerArr::kEmpty);
  std::vector<SpeakerArrangement> outs(static_cast<size_t>(outputs), SpeakerArr::kEmpty);
  for (int32 i = 0; i < inputs; ++i) processor_->getBusArrangement(kInput, i, ins[static_cast<size_t>(i)]);
  for (int32 i = 0; i < outputs; ++i) processor_->getBusArrangement(kOutput, i, outs[static_cast<size_t>(i)]);
  ins[0] = SpeakerArr::kStereo;
  outs[0] = SpeakerArr::kStereo;
  processor_->setBusArrangements(ins.data(), inputs, outs.data(), outputs);
  SpeakerArrangement in0 = SpeakerArr::kEmpty, out0 = SpeakerArr::kEmpty;
  if (processor_->getBusArrangement(kInput, 0, in0) != kResultOk ||
      processor_->getBusArrangement(kOutput, 0, out0) != kResultOk || in0 != SpeakerArr::kStereo ||
      out0 != SpeakerArr::kStereo)
    return "this plug-in does not take stereo audio";

  for (int32 i = 0; i < inputs; ++i) component_->activateBus(kAudio, kInput, i, i == 0);
  for (int32 i = 0; i < outputs; ++i) component_->activateBus(kAudio, kOutput, i, i == 0);
  for (BusDirection dir : {kInput, kOutput}) {
    const int32 events = std::min(component_->getBusCount(kEvent, dir), HostProcessData::kMaxBuses);
    for (int32 i = 0; i < events; ++i) component_->activateBus(kEvent, dir, i, false);
  }
  return "";
}

void Vst3Plugin::setProcessing(bool on) {
  // What it was told, whatever it answered: a processor that refuses to start
  // is not asked again with every block.
  processor_->setProcessing(on);
  processing_.store(on);
}

void Vst3Plugin::buildParamTable() {
  // Built aside and published whole: the controller may rebuild on its own
  // thread while the main thread reads the table.
  auto next = std::make_shared<ParamTable>();
  const int32 count = controller_->getParameterCount();
  for (int32 c = 0; c < count; ++c) {
    ParameterInfo info{};
    if (controller_->getParameterInfo(c, info) != kResultOk) continue;
    if ((info.flags & ParameterInfo::kIsReadOnly) && !meterClaimed_.load() &&
        isGainReductionName(text128(info.title)) && !meterClaimed_.exchange(true)) {
      meterId_.store(info.id);
      meterValue_.store(static_cast<float>(controller_->getParamNormalized(info.id)));
      meterFound_.store(true);
    }
    if (info.flags & (ParameterInfo::kIsReadOnly | ParameterInfo::kIsHidden | ParameterInfo::kIsBypass)) continue;
    next->indexById[info.id] = static_cast<int>(next->ids.size());
    next->ids.push_back(info.id);
    next->indices.push_back(c);
    editSlotOf(info.id);  // a listed parameter keeps its slot however many others are edited
  }
  std::shared_ptr<const ParamTable> published = std::move(next);
  std::lock_guard<std::mutex> lock(tableMutex_);
  table_.swap(published);
  // The old table is freed after the lock is released, when `published` goes.
}

void Vst3Plugin::makeEditTable(int32 count) {
  const int64_t wanted = std::clamp<int64_t>(int64_t{count}, 0, kMaxEditSlots) + kEditHeadroom;
  editCapacity_ = static_cast<int>(std::min<int64_t>(wanted, kMaxEditSlots));
  uint32_t entries = 1;
  while (entries < 2u * static_cast<uint32_t>(editCapacity_)) entries <<= 1;
  editIndexMask_ = entries - 1;
  editSlots_ = std::make_unique<EditSlot[]>(static_cast<size_t>(editCapacity_));
  editIndex_ = std::make_unique<std::atomic<uint64_t>[]>(entries);
  for (uint32_t e = 0; e < entries; ++e) editIndex_[e].store(0, std::memory_order_relaxed);
  edits_ = std::make_unique<PendingEdits>(static_cast<size_t>(editCapacity_));
  editReports_ = std::make_unique<ParamDirtySet>(static_cast<size_t>(editCapacity_));
}

int Vst3Plugin::editSlotOf(ParamID id) {
  if (!editIndex_) return -1;
  // Fewer slots than half the entries, so a probe always ends at an empty one.
  uint32_t e = (id * 0x9E3779B1u) & editIndexMask_;
  for (uint32_t probes = 0; probes <= editIndexMask_; ++probes, e = (e + 1) & editIndexMask_) {
    uint64_t entry = editIndex_[e].load(std::memory_order_acquire);
    if (entry == 0) {
      int slot = editsClaimed_.load(std::memory_order_relaxed);
      do {
        if (slot >= editCapacity_) return -1;
      } while (!editsClaimed_.compare_exchange_weak(slot, slot + 1, std::memory_order_relaxed));
      editSlots_[slot].id.store(id, std::memory_order_relaxed);
      const uint64_t mine = uint64_t{id} << 32 | static_cast<uint64_t>(slot + 1);
      if (editIndex_[e].compare_exchange_strong(entry, mine, std::memory_order_acq_rel)) return slot;
      // Another thread filled this entry first (the slot taken stays unused).
    }
    if (static_cast<ParamID>(entry >> 32) == id) return static_cast<int>(entry & 0xFFFFFFFFu) - 1;
  }
  return -1;
}

std::shared_ptr<const Vst3Plugin::ParamTable> Vst3Plugin::table() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return table_;
}

int Vst3Plugin::queueEdit(ParamID id, double value) {
  // Within one block every edit lands at offset 0 and the latest wins, so one
  // slot per id says all.
  const int slot = editSlotOf(id);
  if (slot < 0) {
    editsRefused_.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  edits_->put(static_cast<size_t>(slot), value);
  return slot;
}

void Vst3Plugin::takePendingEdits() {
  if (!edits_ || !edits_->any()) return;
  edits_->take([this](size_t slot, double value) {
    int32 queueIndex = 0, pointIndex = 0;
    IParamValueQueue* queue =
        inputChanges_.addParameterData(editSlots_[slot].id.load(std::memory_order_relaxed), queueIndex);
    if (queue && queue->addPoint(0, value, pointIndex) == kResultOk) return;
    // No room in this block's list: the next one takes it.
    edits_->keep(slot);
  });
}

void Vst3Plugin::fillContext(const Transport& t) {
  ProcessContext& c = context_;
  c = ProcessContext{};
  c.state = kTimeFlags;
  if (t.playing) c.state |= ProcessContext::kPlaying;
  if (t.looping) c.state |= ProcessContext::kCycleActive;
  c.sampleRate = sampleRate_;
  c.projectTimeSamples = toSamples(t.timelineSample);
  c.continousTimeSamples = toSamples(samplePosition_);
  const TimelinePosition at = timelinePosition(t);
  c.projectTimeMusic = at.quarters;
  // Without a bar length (numerator 0) there are no bars to count.
  if (at.barLength != 0.0) {
    const double start = barIndex(at.quarters, at.barLength) * at.barLength;
    c.barPositionMusic = std::isfinite(start) ? start : 0.0;
  }
  c.tempo = t.tempo;
  c.timeSigNumerator = t.timeSigNumerator;
  c.timeSigDenominator = t.timeSigDenominator;
}

void Vst3Plugin::readMeter() {
  if (!meterFound_.load(std::memory_order_acquire)) return;
  const ParamID id = meterId_.load(std::memory_order_relaxed);
  const int32 count = outputChanges_.getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = outputChanges_.getParameterData(i);
    if (!queue || queue->getParameterId() != id) continue;
    const int32 points = queue->getPointCount();
    int32 offset = 0;
    ParamValue value = 0.0;
    if (points > 0 && queue->getPoint(points - 1, offset, value) == kResultOk)
      meterValue_.store(static_cast<float>(value), std::memory_order_relaxed);
    return;
  }
}

void Vst3Plugin::takeOutputs() {
  readMeter();
  const int32 count = outputChanges_.getParameterCount();
  if (count == 0) return;
  // Only kept here: the main thread's hand-over reports them.
  int claimed = valueCount_.load(std::memory_order_relaxed);
  bool kept = false;
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = outputChanges_.getParameterData(i);
    if (!queue) continue;
    const int32 points = queue->getPointCount();
    int32 offset = 0;
    ParamValue value = 0.0;
    if (points < 1 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
    const ParamID id = queue->getParameterId();
    ValueSlot* slot = nullptr;
    for (int s = 0; s < claimed && !slot; ++s)
      if (values_[s].id.load(std::memory_order_relaxed) == id) slot = &values_[s];
    if (!slot) {
      if (claimed == kMaxProcessorValues) continue;  // no room: this one is only read on request
      slot = &values_[claimed];
      slot->id.store(id, std::memory_order_relaxed);
      valueCount_.store(++claimed, std::memory_order_release);
    }
    slot->value.store(value, std::memory_order_relaxed);
    kept = true;
    slot->dirty.store(true, std::memory_order_release);
  }
  // Coalesced: one hand-over asked for at a time, however short the blocks.
  // The slots are written before the flag is set: a hand-over that clears it
  // after this exchange sees these values, one that cleared it before makes
  // this block ask for another.
  if (!kept || !wakeup_ || valuesDue_.exchange(true)) return;
  const int64_t at = nextHandOverNs_.load();
  if (steadyNs() >= at)
    wakeup_->signal();
  else
    wakeup_->signalAt(at);
}

void Vst3Plugin::serviceValues() {
  if (!valuesDue_.load()) return;
  const int64_t now = steadyNs();
  const int64_t at = nextHandOverNs_.load();
  if (now < at) {
    // Woken before the frame came (by another plug-in, or a restart): the
    // wakeup keeps only its earliest time, so this frame is asked for again.
    wakeup_->signalAt(at);
    return;
  }
  // The next frame is set before the flag is cleared, so the audio thread
  // that sets it again finds the new frame.
  nextHandOverNs_.store(now + kPushIntervalNs);
  // An exchange, so that it reads the audio thread's and sees the slots it wrote.
  valuesDue_.exchange(false);
  applyProcessorValues();
}

void Vst3Plugin::applyProcessorValues() {
  if (!controller_) return;
  const int claimed = valueCount_.load(std::memory_order_acquire);
  if (claimed == 0) return;
  const auto t = table();
  for (int s = 0; s < claimed; ++s) {
    ValueSlot& slot = values_[s];
    // Cleared before the value is read: a newer value written meanwhile sets
    // the flag again and is handed over next time.
    if (!slot.dirty.exchange(false, std::memory_order_acq_rel)) continue;
    const ParamID id = slot.id.load(std::memory_order_relaxed);
    controller_->setParamNormalized(id, slot.value.load(std::memory_order_relaxed));
    if (auto found = t->indexById.find(id); found != t->indexById.end()) paramChanged(found->second);
  }
}

void Vst3Plugin::flushEdits() {
  if (!active_ || processData_.numInputs < 1 || processData_.numOutputs < 1) return;
  AudioBusBuffers& in = processData_.inputs[0];
  if (in.numChannels < 2 || processData_.outputs[0].numChannels < 2) return;
  if (!edits_ || !edits_->any()) return;
  // Some processors read their parameter changes only from blocks with
  // samples, so the edits go in a short block of silence, as any idle track is
  // fed; its output is dropped.
  const bool wasProcessing = processing_.load();
  if (!wasProcessing) setProcessing(true);
  const int frames = std::min(kFlushFrames, maxBlock_);
  const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
  std::memset(in.channelBuffers32[0], 0, bytes);
  std::memset(in.channelBuffers32[1], 0, bytes);
  in.silenceFlags = 3;
  inputChanges_.clear();
  outputChanges_.clear();
  const uint64_t mark = edits_->puts();
  takePendingEdits();
  Transport stopped;
  stopped.sampleRate = sampleRate_;
  fillContext(stopped);
  processData_.numSamples = frames;
  if (processor_->process(processData_) == kResultOk) takeOutputs();
  edits_->applied(mark);
  inputChanges_.clear();
  outputChanges_.clear();
  // An idle chain's plug-in stays stopped; its worker starts it before the next block.
  if (!wasProcessing) setProcessing(false);
}

void Vst3Plugin::restart() {
  if (restarting_ || !component_) return;
  restarting_ = true;
  // Blocks that come meanwhile pass dry; this waits at most for one to end.
  holdExclusion([this] {
    // The processor sets its latency from what it knows when it is activated.
    flushEdits();
    stopHeld();
    if (active_) component_->setActive(false);
    // A plug-in that will not come back passes audio through untouched.
    active_ = component_->setActive(true) == kResultOk;
  });
  restarting_ = false;
  reportEdits();
  latencyChanged();
}

void Vst3Plugin::request(uint32_t want) {
  // Only the first request since the last service starts a job; that job sees
  // every flag set until it runs.
  if (requests_.fetch_or(want) != 0 || !wakeup_) return;
  wakeup_->signal();
}

void Vst3Plugin::serviceRequests() {
  const uint32_t wants = requests_.exchange(0);
  if (wakeup_) serviceValues();
  if (wants & kWantRebuild) rebuildAndReport();
  reportEdits();
  if (wants & kWantRestart) restart();
}

void Vst3Plugin::stopProcessing() {
  if (!processor_) return;
  stopOwed_.stop(exclusion_, [this] {
    AudioCall call(this);
    stopHeld();
  });
}

void Vst3Plugin::stopHeld() {
  streaming_.store(false);
  if (processing_.load()) setProcessing(false);
}

bool Vst3Plugin::process(float* left, float* right, int frames, const Transport& transport) {
  // Buffers hold maxBlock frames; anything else passes dry.
  if (frames < 1 || frames > maxBlock_) return false;
  // The main thread is working on the processor: this block passes dry.
  ProcessingExclusion::Try inside(exclusion_);
  if (!inside.entered()) return false;
  stopOwed_.cancel();
  if (!active_) return false;
  if (processData_.numInputs < 1 || processData_.numOutputs < 1) return false;
  AudioBusBuffers& in = processData_.inputs[0];
  AudioBusBuffers& out = processData_.outputs[0];
  if (in.numChannels < 2 || out.numChannels < 2) return false;
  AudioCall call(this);
  resetOwed_.settle([this] { resetNow(); });
  // Stopped when the chain went idle or restarted; started again here, on
  // the thread that processes.
  if (!processing_.load()) setProcessing(true);
  const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
  std::memcpy(in.channelBuffers32[0], left, bytes);
  std::memcpy(in.channelBuffers32[1], right, bytes);
  in.silenceFlags = 0;

  inputChanges_.clear();
  outputChanges_.clear();
  // What was put before the take is owed until the block has returned.
  const uint64_t mark = edits_ ? edits_->puts() : 0;
  takePendingEdits();
  fillContext(transport);

  processData_.numSamples = frames;
  const tresult result = processor_->process(processData_);
  if (edits_) edits_->applied(mark);
  samplePosition_ += frames;
  streaming_.store(true);
  if (result != kResultOk) return false;
  takeOutputs();
  std::memcpy(left, out.channelBuffers32[0], bytes);
  std::memcpy(right, out.channelBuffers32[1], bytes);
  return true;
}

int Vst3Plugin::latencySamples() {
  if (!processor_) return 0;
  return static_cast<int>(std::min<uint32>(processor_->getLatencySamples(), INT_MAX));
}

double Vst3Plugin::tailSeconds() {
  if (!processor_) return 0.0;
  return tailSecondsOf(processor_->getTailSamples(), kInfiniteTail, sampleRate_);
}

void Vst3Plugin::reset() {
  if (!processor_) return;
  resetOwed_.reset(exclusion_, [this] {
    AudioCall call(this);
    resetNow();
  });
}

bool Vst3Plugin::onAudioThread() const { return tAudioCallOf == this; }

void Vst3Plugin::resetNow() {
  if (!active_) return;
  setProcessing(false);
  setProcessing(true);
  samplePosition_ = 0.0;
}

std::string Vst3Plugin::paramText(ParamID id, double value, bool& given) {
  String128 text = {};
  given = controller_->getParamStringByValue(id, value, text) == kResultOk;
  return given ? text128(text) : std::string();
}

void Vst3Plugin::catchUpValues() {
  // Without a wakeup, what a block asked of the main thread waits for it here.
  if (!wakeup_ && requests_.load() != 0) serviceRequests();
  applyProcessorValues();
}

std::vector<ParamInfo> Vst3Plugin::params() {
  catchUpValues();
  const auto t = table();
  std::vector<ParamInfo> list;
  list.reserve(t->ids.size());
  for (size_t i = 0; i < t->ids.size(); ++i) {
    ParameterInfo info{};
    if (controller_->getParameterInfo(t->indices[i], info) != kResultOk) continue;
    ParamInfo p;
    p.index = static_cast<int32_t>(i);
    p.id = std::to_string(info.id);
    p.name = text128(info.title);
    p.unit = text128(info.units);
    p.steps = info.stepCount > 0 ? (info.stepCount == INT_MAX ? INT_MAX : info.stepCount + 1) : 0;
    p.def = static_cast<float>(info.defaultNormalizedValue);
    const double value = controller_->getParamNormalized(t->ids[i]);
    p.value = static_cast<float>(value);
    bool given = false;
    p.text = paramText(t->ids[i], value, given);
    list.push_back(std::move(p));
  }
  return list;
}

void Vst3Plugin::setParam(int index, float normalized) {
  const auto t = table();
  if (index < 0 || static_cast<size_t>(index) >= t->ids.size() || !std::isfinite(normalized)) return;
  const ParamID id = t->ids[static_cast<size_t>(index)];
  // Queued first: a controller that asks for a restart from here gets the
  // edit delivered before the processor is activated again.
  queueEdit(id, normalized);
  controller_->setParamNormalized(id, normalized);
  reportEdits();
  paramChanged(index);
}

bool Vst3Plugin::getParam(int index, float& normalized, std::string& text) {
  if (index < 0) return false;
  catchUpValues();
  const auto t = table();
  if (static_cast<size_t>(index) >= t->ids.size()) return false;
  const ParamID id = t->ids[static_cast<size_t>(index)];
  const double value = controller_->getParamNormalized(id);
  normalized = static_cast<float>(value);
  bool given = false;
  text = paramText(id, value, given);
  return true;
}

bool Vst3Plugin::editsOwed() { return edits_ && edits_->owed(); }

bool Vst3Plugin::gainReduction(float& value) {
  if (!meterFound_.load(std::memory_order_acquire)) return false;
  value = meterValue_.load(std::memory_order_relaxed);
  return true;
}

float Vst3Plugin::toDb(float value) {
  if (!meterFound_.load()) return NAN;
  const ParamID id = meterId_.load();
  bool given = false;
  const std::string text = paramText(id, value, given);
  if (!given) return NAN;
  const float db = parseDb(text);
  if (!std::isnan(db)) return db;
  const int32 count = controller_->getParameterCount();
  for (int32 c = 0; c < count; ++c) {
    ParameterInfo info{};
    if (controller_->getParameterInfo(c, info) != kResultOk || info.id != id) continue;
    return parseDb(text + " " + text128(info.units));
  }
  return NAN;
}

bool Vst3Plugin::hasEditor() {
  if (!vst3WindowsSupported()) return false;
  if (editorSupport_ < 0) {
    IPlugView* view = controller_->createView(ViewType::kEditor);
    editorSupport_ = view ? 1 : 0;
    if (view) view->release();
  }
  return editorSupport_ == 1;
}

void Vst3Plugin::openEditor(const std::string& title) {
  if (window_) {
    vst3FocusWindow(window_);
    return;
  }
  view_ = IPtr<IPlugView>::adopt(controller_->createView(ViewType::kEditor));
  if (!view_) return;
  // The window closes (and drops this callback) before the plug-in is gone.
  window_ = vst3OpenWindow(view_.get(), title, [this] {
    window_ = nullptr;
    view_ = {};
    editorClosed();
  });
  if (!window_) view_ = {};
}

void Vst3Plugin::closeEditor() { dropWindow(); }

void Vst3Plugin::dropWindow() {
  if (!window_) return;
  Vst3Window* w = window_;
  window_ = nullptr;
  vst3CloseWindow(w);
  view_ = {};
}

void Vst3Plugin::reportEdits() {
  if (editReports_ && editReports_->any()) {
    const auto t = table();
    editReports_->take([&](size_t slot) {
      const ParamID id = editSlots_[slot].id.load(std::memory_order_relaxed);
      if (auto it = t->indexById.find(id); it != t->indexById.end()) paramChanged(it->second);
    });
  }
  const uint64_t refused = editsRefused_.load(std::memory_order_relaxed);
  if (refused != editsRefusedReported_) {
    std::fprintf(stderr, "[vst3] %llu parameter edits did not reach the processor: more than %d parameters edited\n",
                 static_cast<unsigned long long>(refused - editsRefusedReported_), editCapacity_);
    editsRefusedReported_ = refused;
  }
}

void Vst3Plugin::rebuildAndReport() {
  buildParamTable();
  const size_t count = table()->ids.size();
  for (size_t i = 0; i < count; ++i) paramChanged(static_cast<int>(i));
}

tresult Vst3Plugin::Handler::performEdit(ParamID id, ParamValue value) {
  const int slot = owner_.queueEdit(id, value);
  // From inside a block, or from inside the main thread's work under the
  // exclusion, the report waits for the main thread, outside it.
  const bool onAudio = owner_.onAudioThread();
  if (onAudio || (std::this_thread::get_id() == owner_.mainThread_ && owner_.mainHoldsExclusion_)) {
    if (slot >= 0) {
      owner_.editReports_->mark(static_cast<size_t>(slot));
      if (onAudio) owner_.request(kWantReports);
    }
    return kResultOk;
  }
  const auto t = owner_.table();
  if (auto it = t->indexById.find(id); it != t->indexById.end()) owner_.paramChanged(it->second);
  return kResultOk;
}

tresult Vst3Plugin::Handler::restartComponent(int32 flags) {
  const bool onAudio = owner_.onAudioThread();
  const bool onMain = !onAudio && std::this_thread::get_id() == owner_.mainThread_;
  if (flags & kLatencyChanged) {
    // The processor reports a new latency only once it is activated again,
    // which happens on the main thread and never inside a call made under the
    // processing exclusion (that would wait for itself): elsewhere the
    // request waits for a job of its own.
    if (onMain && owner_.restarting_) {
      // Asked from inside the restart itself, which already covers it.
    } else if (onMain && !owner_.mainHoldsExclusion_)
      owner_.restart();
    else if (onAudio || owner_.wakeup_)
      owner_.request(kWantRestart);
    else
      owner_.latencyChanged();
  }
  if (flags & (kParamValuesChanged | kParamTitlesChanged)) {
    // Building the table allocates, and the reports call the observer: not
    // inside a block, nor under the exclusion.
    if (onAudio || (onMain && owner_.mainHoldsExclusion_))
      owner_.request(kWantRebuild);
    else
      owner_.rebuildAndReport();
  }
  return kResultOk;
}

}  // namespace bridge
