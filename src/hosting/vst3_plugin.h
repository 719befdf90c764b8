#pragma once
// One VST3 effect instance behind the Plugin interface: the component, its audio
// processor and its edit controller (the component itself, or a separate object
// joined to it through connection points).
//
// Threads: each public operation below names its own; on the audio thread
// none allocates or shares a lock with another thread. The controller may call
// the component handler from any thread: from inside a block, the handler only
// queues and asks the main thread for the rest; from a thread of the plug-in's
// own, it reports edits and rebuilds the parameter table on that thread. A
// main-thread operation in which the plug-in asks for a restart may wait for a
// block to end.
//
// The processing exclusion (exclusion_) is tried by the audio thread for each
// block, reset and stop, never waited for (a stop that finds the main thread
// inside is owed to it, which makes it as it leaves), and entered by the main
// thread while it works on the processor in its place: edits that still wait
// when a state is saved or a restart comes are delivered in a short block of
// silence whose output is dropped, and the restart that a latency change asks
// for. Otherwise a block carries the edits; they are owed (PendingEdits::owed)
// until the block that took them has returned. While blocks flow the owner asks for the state only once
// one has carried them; only when none comes does it have the chain's worker
// stop the plug-in (Chain::quietNow), so that the silence goes between two
// runs of a stream rather than into one.
//
// Edits reach the processor through a fixed table of slots, one per parameter
// id, made at open: any thread claims a slot for an id with compare-and-swap
// and never gives it back, and leaves the latest value under the slot's index
// in a PendingEdits; the block takes them (kMaxBlockParams at most, the
// rest wait for the next block). When every slot is claimed, an edit of
// a parameter that has none does not reach the processor; such edits are
// counted and reported on stderr from the main thread.
//
// The processor's output values go into fixed per-parameter slots of atomics
// and the meter into atomics; the audio thread reads no parameter table and
// calls no observer. What the plug-in asks of the main thread from elsewhere (a
// latency change or a rebuilt parameter list announced off the main thread or
// from inside a call made under the exclusion, edits made from inside a block,
// values the processor reported for the controller) is recorded in atomics and
// served by one job at a time, started through the wakeup. Values go out at
// most once a display frame, and the last of a burst no later than a frame
// after it came: the audio thread asks for the job at the first frame that
// allows one, and a job that runs earlier (woken for something else) asks again
// for that frame. The hand-over reports each listed parameter it hands over
// through paramChanged, on the main thread.
//
// The parameter table is an immutable snapshot, replaced whole when the
// controller reports changed parameters, so readers never see it half built.
// No lock of this class and not the exclusion is held while it calls into an
// observer.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosting/clap_wakeup.h"
#include "hosting/pending_edits.h"
#include "hosting/plugin.h"
#include "hosting/processing_exclusion.h"
#include "hosting/vst3_host_context.h"
#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_message.h"
#include "platform/vst3/vst3_module.h"
#include "platform/vst3/vst3_object.h"
#include "platform/vst3/vst3_process_data.h"
#include "util/param_dirty_set.h"

namespace bridge {

struct Vst3Window;

// The host context given to every factory, component and controller: made on
// first use, from any thread, and never freed.
Steinberg::FUnknown* vst3HostContext();

class Vst3Plugin final : public Plugin {
 public:
  // [main thread] `wakeup` carries requests made off the main thread to it. Without one, a
  // latency change announced on a thread of the plug-in's own is only
  // reported; what a block asks of the main thread (a restart, a rebuilt
  // table, edit reports) waits for its next params or getParam; and processor
  // values reach the controller when the main thread next asks for parameters
  // or the state.
  // `moduleContext` is what the module's factory is given, shared by every
  // plug-in made from the module (vst3_host_context.h).
  Vst3Plugin(std::shared_ptr<VST3::Hosting::Module> module, Steinberg::IPtr<Vst3HostContext> moduleContext,
             double sampleRate, std::shared_ptr<ClapWakeup> wakeup = nullptr);
  // [main thread] No block runs by then; stops a processor still processing.
  ~Vst3Plugin() override;
  Vst3Plugin(const Vst3Plugin&) = delete;
  Vst3Plugin& operator=(const Vst3Plugin&) = delete;

  // Creates class `classId` from the module's factory, joins it to its edit
  // controller, prepares it for stereo 32-bit audio in blocks of up to
  // `maxBlock` frames, starts it and builds the parameter table. "" on success,
  // else the failure text; the caller then destroys this object, which undoes
  // exactly what was done. [main thread] Once.
  std::string open(const Steinberg::TUID classId, int maxBlock);

  // Plugin
  // [main thread]
  int latencySamples() override;
  // [main thread]
  double tailSeconds() override;
  // [audio thread] Never waits: with the main thread inside, the reset is owed
  // to the next block that enters. Never allocates or locks.
  void reset() override;
  // [audio thread, between blocks] Never waits: with the main thread inside,
  // the stop is owed to it. Never allocates.
  void stopProcessing() override;
  // [audio thread] Never waits: false at once, buffers untouched, while the
  // main thread is inside. Never allocates or locks.
  bool process(float* left, float* right, int frames, const Transport& transport) override;
  // [main thread]
  std::vector<ParamInfo> params() override;
  // [main thread]
  void setParam(int index, float normalized) override;
  // [main thread]
  bool getParam(int index, float& normalized, std::string& text) override;
  // [main thread] Empty when either half fails to save. Holds every edit made
  // before it: with edits waiting, may wait for a block to end to deliver them
  // first.
  std::vector<uint8_t> getState() override;
  // [any thread]
  bool editsOwed() override;
  // [main thread]
  bool setState(const std::vector<uint8_t>& blob) override;
  // [audio thread] Reads atomics only.
  bool gainReduction(float& value) override;
  // [main thread]
  float toDb(float value) override;
  // [main thread]
  bool hasEditor() override;
  // [main thread]
  void openEditor(const std::string& title) override;
  // [main thread]
  void closeEditor() override;

  // The "QLV3" blob's magic.
  static constexpr char kStateMagic[4] = {'Q', 'L', 'V', '3'};
  // Room in each block's parameter change lists.
  static constexpr int kMaxBlockParams = 64;
  // Edit slots beyond the parameter count at open, for parameters listed later
  // or edited without being listed; and the most slots a plug-in gets.
  static constexpr int kEditHeadroom = 256;
  static constexpr int kMaxEditSlots = 65536;
  // Distinct parameters whose processor values are kept for the controller.
  static constexpr int kMaxProcessorValues = 128;
  // Frames of the silent block that delivers edits while no audio flows.
  static constexpr int kFlushFrames = 32;
  // Shortest gap between two hand-overs of processor values: a display's frame.
  static constexpr int64_t kPushIntervalNs = 16'666'667;

 private:
  // The component handler given to the controller; lives inside the plug-in.
  class Handler final : public Steinberg::NonDestroyable<Steinberg::Vst::IComponentHandler> {
   public:
    explicit Handler(Vst3Plugin& owner) : owner_(owner) {}
    // [any thread] each; inside a block they only queue and ask the main thread.
    Steinberg::tresult beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    Steinberg::tresult performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    Steinberg::tresult restartComponent(Steinberg::int32 flags) override;

   private:
    Vst3Plugin& owner_;
  };

  // What the main thread is asked to do (requests_).
  static constexpr uint32_t kWantRestart = 1;
  static constexpr uint32_t kWantRebuild = 2;  // the controller's parameters changed
  static constexpr uint32_t kWantReports = 4;  // edits made inside a block, for paramChanged

  // The parameter an edit slot was claimed for; its latest edit waits in
  // edits_ under the slot's index. id is written once, by the thread that
  // claims the slot, before the slot is published.
  struct EditSlot {
    std::atomic<Steinberg::Vst::ParamID> id{0};
  };

  // The latest value the processor reported for one parameter. The audio side
  // (or the main thread under the exclusion) claims slots and writes values;
  // the main thread takes dirty ones.
  struct ValueSlot {
    std::atomic<Steinberg::Vst::ParamID> id{0};
    std::atomic<double> value{0.0};
    std::atomic<bool> dirty{false};
  };

  // Listed parameters: id and controller index by list index, list index by id.
  struct ParamTable {
    std::vector<Steinberg::Vst::ParamID> ids;
    std::vector<Steinberg::int32> indices;
    std::map<Steinberg::Vst::ParamID, int> indexById;
  };

  std::string openController();
  std::string prepareBuses();
  void buildParamTable();
  std::shared_ptr<const ParamTable> table() const;
  // Main thread, before the handler is set: the edit slots for `count` parameters.
  void makeEditTable(Steinberg::int32 count);
  // Any thread: the slot of `id`, claimed now if it has none; -1 when all are taken.
  int editSlotOf(Steinberg::Vst::ParamID id);
  // Any thread: the latest value of `id` for the next block; its slot, or -1
  // when it could not be queued (counted).
  int queueEdit(Steinberg::Vst::ParamID id, double value);
  // Audio thread, or the main thread under the exclusion: moves marked edits
  // into this block's input changes.
  void takePendingEdits();
  // Main thread, outside the exclusion: paramChanged for edits made inside a
  // block or under the exclusion, and a line for edits that found no slot
  // since the last.
  void reportEdits();
  // Main thread: rebuilds the table and reports every listed parameter.
  void rebuildAndReport();
  // Audio thread, inside the exclusion: what reset does.
  void resetNow();
  // Whether the calling thread is inside one of this plug-in's audio-thread calls.
  bool onAudioThread() const;
  void fillContext(const Transport& transport);
  void readMeter();
  // Audio thread, or under the processing exclusion: keeps the processor's
  // output parameter changes for the controller (latest per id) and asks the
  // main thread to hand them over (valuesDue_). No table, no observer.
  void takeOutputs();
  // Main thread: gives the processor's values to the controller and reports
  // each listed one through paramChanged.
  void applyProcessorValues();
  // Main thread, before values are read: serves what blocks asked for when no
  // wakeup does, then applies the processor's values.
  void catchUpValues();
  // Main thread, from the wakeup's job: hands values over once their frame
  // has come, else asks the wakeup again for that frame.
  void serviceValues();
  // Main thread, exclusion held: delivers waiting edits in a silent block (a
  // restart and a state save make it; the owner stops a running stream first).
  void flushEdits();
  // Main thread: work() inside the exclusion, marked as the main thread's
  // (mainHoldsExclusion_), so that what the plug-in calls from there waits;
  // then a stop the audio thread owed meanwhile.
  template <typename Fn>
  void holdExclusion(Fn&& work);
  // Exclusion held, on either thread: ends processing (setProcessing false).
  void stopHeld();
  // Main thread: edits, stop, deactivate, activate; processing starts again
  // before the next block. Then reports the latency.
  void restart();
  // Any thread: records `want`; the first since the last service wakes the main thread.
  void request(uint32_t want);
  // Main thread: does what was asked since the last service.
  void serviceRequests();
  std::string paramText(Steinberg::Vst::ParamID id, double value, bool& given);
  void dropWindow();
  void setProcessing(bool on);

  std::shared_ptr<VST3::Hosting::Module> module_;
  const Steinberg::IPtr<Vst3HostContext> moduleContext_;
  bool counted_ = false;  // moduleContext_ counts this plug-in among the module's
  // What the component and controller are initialised with; closed once they
  // are terminated.
  Steinberg::IPtr<Vst3HostContext> hostContext_ =
      Steinberg::IPtr<Vst3HostContext>::adopt(new Vst3HostContext(vst3HostContext()));
  const double sampleRate_;
  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
  Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> componentConnection_;
  Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> controllerConnection_;
  bool separateController_ = false;
  Handler handler_{*this};

  // What has really been done to the objects, so teardown undoes only that.
  bool componentInitialized_ = false;
  bool controllerInitialized_ = false;
  bool handlerSet_ = false;
  bool connected_ = false;
  bool active_ = false;
  std::atomic<bool> processing_{false};  // also toggled by reset on the audio thread

  Steinberg::Vst::HostProcessData processData_;
  Steinberg::Vst::ParameterChanges inputChanges_{kMaxBlockParams};
  Steinberg::Vst::ParameterChanges outputChanges_{kMaxBlockParams};
  Steinberg::Vst::ProcessContext context_{};
  int maxBlock_ = 0;
  double samplePosition_ = 0.0;  // audio thread

  // Edit slots, claimed in order; editIndex_ finds an id's slot: open
  // addressing, (id << 32 | slot + 1) per entry, 0 for none, twice the slots.
  // Made at open, never resized.
  std::unique_ptr<EditSlot[]> editSlots_;
  int editCapacity_ = 0;
  std::atomic<int> editsClaimed_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> editIndex_;
  uint32_t editIndexMask_ = 0;
  std::unique_ptr<PendingEdits> edits_;          // by slot: the latest edit for the processor
  std::unique_ptr<ParamDirtySet> editReports_;  // edited inside a block or under the exclusion, not yet reported
  std::atomic<uint64_t> editsRefused_{0};       // edits that found no slot
  uint64_t editsRefusedReported_ = 0;           // main thread

  ProcessingExclusion exclusion_;  // see above
  OwedReset resetOwed_;  // a reset found the exclusion taken
  OwedStop stopOwed_;    // a stop found the exclusion taken
  const std::thread::id mainThread_ = std::this_thread::get_id();
  bool restarting_ = false;       // main thread
  bool mainHoldsExclusion_ = false;  // main thread: it is inside exclusion_
  // A block with samples went through since processing last started; written
  // under the exclusion.
  std::atomic<bool> streaming_{false};

  std::shared_ptr<ClapWakeup> wakeup_;
  std::atomic<uint32_t> requests_{0};
  // Values wait for a hand-over that has been asked for; set by whoever keeps
  // them, cleared by the main thread just before it hands them over.
  std::atomic<bool> valuesDue_{false};
  // The earliest steady-clock time of the next hand-over; main thread writes.
  std::atomic<int64_t> nextHandOverNs_{0};

  // Claimed in order; valueCount_ publishes how many are claimed.
  ValueSlot values_[kMaxProcessorValues];
  std::atomic<int> valueCount_{0};

  mutable std::mutex tableMutex_;  // guards only the pointer; never taken on the audio thread
  std::shared_ptr<const ParamTable> table_;

  std::atomic<bool> meterClaimed_{false};  // a rebuild has taken the meter
  std::atomic<bool> meterFound_{false};    // ... and published it
  std::atomic<Steinberg::Vst::ParamID> meterId_{0};
  std::atomic<float> meterValue_{0.0f};

  int editorSupport_ = -1;  // -1 unknown, 0 no view, 1 a view can be made
  Steinberg::IPtr<Steinberg::IPlugView> view_;
  Vst3Window* window_ = nullptr;
};

// Defined here for the files each part of the plug-in lives in.
template <typename Fn>
void Vst3Plugin::holdExclusion(Fn&& work) {
  // Marked while inside, for the calls a plug-in makes back meanwhile.
  const auto marked = [this](auto&& fn) {
    mainHoldsExclusion_ = true;
    fn();
    mainHoldsExclusion_ = false;
  };
  holdThenSettle(exclusion_, stopOwed_, [&] { marked(work); }, [&] { marked([this] { stopHeld(); }); });
}

}  // namespace bridge
