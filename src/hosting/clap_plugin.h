#pragma once
// One CLAP plug-in instance behind the Plugin interface.
//
// Threads: each public operation below names its own. Given a ClapWakeup, the
// audio thread never allocates, never takes a lock and never waits for the
// main thread.
//
// The processing exclusion keeps the two threads out of the plug-in at once.
// The audio thread only tries it and never waits: a block that finds the main
// thread inside returns false at once with the buffers untouched, a reset that
// does is owed to the next block that enters, a start is left to that block,
// and a stop is owed to the main thread, which makes it as it leaves. The main
// thread holds it, answering the thread check as the audio thread, only to
// flush edits to a plug-in that is not processing, to restart it when it asks
// to, to stop it and flush it before a state save, and to stop one still
// processing as it is destroyed.
//
// Edits: setParam leaves the latest plain value per parameter in a
// PendingEdits; the audio thread takes them into the next block's input
// events, all at time 0, the latest winning. While the plug-in processes, that
// is the only way they reach it: no flush ever comes from the audio thread,
// since plug-ins built with common helpers check each flushed value against
// their parameter list, which only the main thread may read. Should no block
// come, the stop of a quiet chain asks the main thread to flush, once the
// plug-in has stopped, every edit still waiting and the latest value of each
// edited while it processed (a plug-in that smooths edits with the audio may
// not have reached them), and to answer a flush it asked for. Edits are owed
// (PendingEdits::owed) until the block or flush that took them has returned.
// getState stops a plug-in that still owes any of these and flushes them
// first, so a saved state holds every edit made before it; while blocks flow
// the owner asks for the state only once one has carried them, so nothing is
// stopped then.
//
// Values the plug-in reports from process or flush are stored as atomics and
// marked in a dirty set; paramChanged for them is called by a service
// on the main thread, never on the audio thread.
//
// The plug-in may call its host record (clap_host_callbacks.cpp) from any
// thread. request_callback, request_restart and request_flush set atomic flags
// of this object; at most one service job per plug-in is on its way to the main
// thread at a time. From the audio thread, that job is started through the
// ClapWakeup, so the audio thread neither allocates nor shares a lock with the
// main thread; log, mark_dirty and a latency change from there are likewise
// left for the service (the log lines in a small ring). Everything that touches
// this object runs on the main thread, only while the object lives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hosting/clap_module.h"
#include "hosting/clap_wakeup.h"
#include "hosting/pending_edits.h"
#include "hosting/plugin.h"
#include "hosting/processing_exclusion.h"
#include "util/param_dirty_set.h"
#include "util/line_ring.h"
#include "platform/clap/clap_ext.h"

namespace bridge {

struct ClapWindow;

using RunOnMain = std::function<void(std::function<void()>)>;

class ClapPlugin final : public Plugin {
 public:
  // [main thread] `wakeup` carries requests made on the audio thread to the
  // main thread; null: they are posted through runOnMain like requests from
  // other threads.
  ClapPlugin(std::shared_ptr<Module> module, RunOnMain runOnMain, double sampleRate,
             std::shared_ptr<ClapWakeup> wakeup = nullptr);
  // [main thread] Stops a plug-in still processing, waiting for a block to end.
  ~ClapPlugin() override;
  ClapPlugin(const ClapPlugin&) = delete;
  ClapPlugin& operator=(const ClapPlugin&) = delete;

  // Creates the instance `pluginId` from the module's factory, takes its
  // extensions, checks its audio ports, builds the parameter table and
  // activates it for `maxBlock` frames. "" on success, else the failure text;
  // the caller then destroys this object. [main thread] Once.
  std::string open(const std::string& pluginId, int maxBlock);

  // Plugin
  // [main thread]
  int latencySamples() override;
  // [main thread]
  double tailSeconds() override;
  // [audio thread] Never waits: with the main thread inside, the reset is owed
  // to the next block that enters. Never allocates or locks.
  void reset() override;
  // [audio thread, between blocks] Never waits: with the main thread inside,
  // the next block that enters starts it. Never allocates.
  void startProcessing() override;
  // [audio thread, between blocks] Never waits: with the main thread inside,
  // the stop is owed to it. Never allocates. Once stopped, asks the main thread
  // to flush the edits no block took and the latest value of each parameter
  // edited while it processed: a plug-in that smooths edits with the audio may
  // not have reached them, and takes them at once while stopped.
  void stopProcessing() override;
  // [audio thread] Never waits: false at once, buffers untouched, while the
  // main thread is inside. Given a ClapWakeup, never allocates or locks.
  bool process(float* left, float* right, int frames, const Transport& transport) override;
  // [main thread]
  std::vector<ParamInfo> params() override;
  // [main thread] Never waits for the audio thread.
  void setParam(int index, float normalized) override;
  // [main thread]
  bool getParam(int index, float& normalized, std::string& text) override;
  // [main thread] Holds every edit made before it. May wait for a block to
  // end, to flush waiting edits first; stops a plug-in still processing then,
  // in the audio thread's place.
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

  // [any thread] The host extensions this system offers, by exact id; null
  // for others.
  static const void* hostExtension(const clap_host_t* host, const char* id);

  // [any thread] Runs fn with this plug-in on the main thread, only while it
  // still lives and has its instance. Returns at once.
  void onMain(std::function<void(ClapPlugin&)> fn);

 private:
  struct Callbacks;  // the host record's functions, clap_host_callbacks.cpp
  friend struct Callbacks;

  // What the plug-in asked of the main thread (requests_).
  // kWantFlush: edits wait, or the plug-in asked for a flush (flushOwed_).
  static constexpr uint32_t kWantCallback = 1, kWantRestart = 2, kWantFlush = 4, kWantLog = 8, kWantReports = 16,
                            kWantDirty = 32, kWantLatency = 64;

  void initHostRecord();
  // Main thread, the steps of open in order. Each "" on success, else the
  // failure text.
  // The instance from the factory, made and initialised.
  std::string createInstance(const std::string& pluginId);
  // The extensions the host calls.
  void takeExtensions();
  // Port 0 stereo on both sides; every further port within the limits.
  std::string checkPorts();
  // Channels on ports beyond port 0, both sides together.
  uint64_t extraChannels() const;
  // Once activated: the buffers and event room for blocks of maxBlock_ frames,
  // so that no block allocates.
  void makeBuffers();
  // Any thread: records `want` and makes sure one service job is on its way.
  void request(uint32_t want);
  // Main thread: does what was asked since the last service.
  void serviceRequests();
  // Main thread: hands waiting edits, and the latest values of parameters
  // edited while it processed, to a plug-in that is not processing through its
  // flush, under the processing exclusion; also when none wait if the plug-in
  // asked for a flush. Does nothing while it processes: its blocks take the
  // edits then, or this again once it has stopped.
  void deliverEdits();
  // Main thread: stop, deactivate, activate (the plug-in sets its new latency
  // there); processing starts again with the next block.
  void restart();
  // Processing exclusion held: stops a processing plug-in, answering the thread
  // check as the audio thread; false when it was not processing.
  bool stopHeld();
  // Processing exclusion held, on either thread: stops a processing plug-in and
  // asks the main thread to flush what it still owes.
  void stopAndHandOver();
  // Main thread: runs work inside the processing exclusion, then makes a stop
  // the audio thread owed meanwhile.
  template <typename Fn>
  void holdExclusion(Fn&& work);
  // Inside the processing exclusion: the plug-in's reset, when it is active.
  void resetNow();
  // Processing exclusion held: moves the marked edits into events_, marking
  // them unsettled while the plug-in processes. Allocates nothing.
  void takeEdits();
  // Processing exclusion held, plug-in not processing: flushes the edits no
  // block took and, with `settle`, the latest values of the unsettled
  // parameters; with `always`, also when there is nothing to hand over. An
  // inactive plug-in or one without a flush is left alone, its edits waiting.
  // Allocates nothing.
  void flushEdits(bool settle, bool always);
  // Main thread: paramChanged for each value the plug-in reported.
  void reportValues();
  static clap_event_param_value_t valueEvent(clap_id id, double value);
  // Audio thread: a log line for the main thread; dropped when the ring is full.
  void queueLog(int severity, const char* message);
  void printLogs();
  bool queryPorts(bool input, uint32_t& count, std::vector<uint32_t>& channels);
  void buildParamTable();
  double readValue(clap_id id, double start);
  // Main thread: the window went away from the plug-in's side or ours.
  void closeWindow();
  // Main thread: the user gave the editor's window a new size.
  void userResized(int width, int height);

  // Audio thread: the event lists given to process.
  static uint32_t inputSize(const clap_input_events_t* list);
  static const clap_event_header_t* inputGet(const clap_input_events_t* list, uint32_t index);
  static bool outputPush(const clap_output_events_t* list, const clap_event_header_t* event);
  void fillTransport(const Transport& transport);

  std::shared_ptr<Module> module_;
  double sampleRate_;
  RunOnMain runOnMain_;
  // False from the first moment of destruction; posted jobs hold it weakly.
  std::shared_ptr<std::atomic<bool>> alive_;
  clap_host_t host_{};
  const clap_plugin_t* instance_ = nullptr;
  const clap_plugin_params_t* paramsExt_ = nullptr;
  const clap_plugin_state_t* stateExt_ = nullptr;
  const clap_plugin_latency_t* latencyExt_ = nullptr;
  const clap_plugin_tail_t* tailExt_ = nullptr;
  const clap_plugin_gui_t* guiExt_ = nullptr;
  const clap_plugin_audio_ports_t* portsExt_ = nullptr;
  std::shared_ptr<ClapWakeup> wakeup_;
  ProcessingExclusion exclusion_;  // see above
  // Written under the processing exclusion after open; active_ only by the
  // main thread. processing_ is also read without it, to leave a processing
  // plug-in's edits to its blocks.
  bool active_ = false;
  std::atomic<bool> processing_{false};
  int maxBlock_ = 0;
  std::atomic<uint32_t> requests_{0};
  // Audio thread: a reset that found the main thread inside, done by the next
  // block that enters.
  OwedReset resetOwed_;
  // A stop that found the main thread inside, made by it as it leaves.
  OwedStop stopOwed_;
  // The plug-in asked for a flush that no block or flush has answered yet;
  // the main thread answers it while the plug-in does not process, or once it
  // has stopped should no block come first.
  std::atomic<bool> flushOwed_{false};
  // Single producer (the audio thread), single consumer (the main thread).
  LineRing<8, 512> logRing_;

  // Ports: port 0 is stereo on both sides and carries the audio; every further
  // port gets as many channels as it declares, each on a buffer of its own, so
  // no port reads what another wrote. Extra inputs are silent.
  uint32_t inputPorts_ = 1;
  uint32_t outputPorts_ = 1;
  std::vector<uint32_t> inputChannels_, outputChannels_;
  std::vector<float> inLeft_, inRight_, outLeft_, outRight_;
  float* inMain_[2] = {nullptr, nullptr};
  float* outMain_[2] = {nullptr, nullptr};
  std::vector<std::vector<float>> scratch_;  // one per extra channel
  std::vector<std::vector<float*>> inPortChannels_, outPortChannels_;  // by port; port 0 unused
  std::vector<clap_audio_buffer_t> inputBuffers_, outputBuffers_;

  // Under the processing exclusion. events_ holds at least one event per
  // parameter, reserved at open, so it never grows there.
  std::vector<clap_event_param_value_t> events_;
  // By parameter index: edited while processing, not yet flushed since a stop.
  std::vector<uint8_t> unsettled_;
  // Written under the processing exclusion; also read without it, to tell
  // whether a state save must settle anything.
  std::atomic<bool> unsettledAny_{false};
  clap_event_transport_t transport_{};
  clap_input_events_t inEvents_{};
  clap_output_events_t outEvents_{};
  int64_t steadyTime_ = 0;

  std::vector<clap_param_info_t> infos_;
  std::vector<std::atomic<double>> values_;  // plain values, one per info
  // Edits: the main thread stores the latest plain value, then marks it; the
  // side holding the processing exclusion takes them. Sized at open.
  std::unique_ptr<PendingEdits> edits_;
  // Values the plug-in reported (in values_), marked by the thread that took
  // them and reported by the main thread.
  std::unique_ptr<ParamDirtySet> reported_;
  std::map<clap_id, size_t> paramIndexById_;
  std::atomic<bool> meterFound_{false};
  clap_id meterId_ = CLAP_INVALID_ID;
  std::atomic<float> meterValue_{0.0f};

  ClapWindow* window_ = nullptr;  // main thread
  bool sizing_ = false;           // main thread: inside userResized
  // The editor's timers and descriptors on the main loop, by the plug-in's
  // timer id and by descriptor; main thread. All are removed before the
  // instance is destroyed, so no callback reaches a plug-in that is gone.
  std::map<clap_id, uint64_t> timers_;
  std::map<int, uint64_t> fds_;
  clap_id nextTimer_ = 1;
  void dropLoopSources();
};

// The audio mark of the calling thread, which the host's thread check reports:
// false on every thread until it enters process, reset, startProcessing or
// stopProcessing of a CLAP plug-in, and true inside a ClapAudioScope.
void markClapAudioThread();
bool isClapAudioThread();

// While it lives, the calling thread answers as the audio thread: the main
// thread working on the plug-in under the processing exclusion.
class ClapAudioScope {
 public:
  ClapAudioScope();
  ~ClapAudioScope();
  ClapAudioScope(const ClapAudioScope&) = delete;
  ClapAudioScope& operator=(const ClapAudioScope&) = delete;
};

}  // namespace bridge
