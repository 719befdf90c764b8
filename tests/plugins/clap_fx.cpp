// Processing test plug-ins for the CLAP host: one file, one descriptor per
// behaviour (ids "org.krevlo.fx.<name>"), all stereo audio effects unless their
// ports say otherwise:
//   gain          Gain (0..2, x) and a read-only "Gain Reduction" meter reported
//                 by output events (-6 x gain); tail 48000; an editor ("x11"),
//                 640 x 480 at first, resizable with rounding unless told
//                 otherwise through the probe
//   latency       a delay line whose length is the stepped "Latency" parameter,
//                 cleared by a stop of processing and by a reset;
//                 a change calls request_restart from process; infinite tail
//   params        stepped, hidden, bypass, read-only, fixed-range, text-less and
//                 over-long-text parameters; records input events and transport;
//                 answers each "Mode" event with output events, junk among them
//   state         "Level" and "Steps", saved and loaded in 7- and 5-byte chunks
//   multiport     a 6-channel side input and 1- and 4-channel extra outputs, each
//                 indexed by its declared count
//   mono, no-output, no-ports, no-port-info, init-false, null-create,
//   picky (only 48000 Hz), fail-process, refuse-start: misbehaviour
//   slow          passes audio through after spinning "Load" times the block's
//                 duration, and once "Stall" milliseconds more when that is set:
//                 a plug-in too heavy for its track, or one that hangs a while
// What they see is recorded for tests (clap_fx_probe.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/clap_fx_probe.h"
#include "plugins/support/clap_plugin_kit.h"
#include "plugins/x11_test_editor.h"

namespace {

// Kind's order matches kDescriptors, because createPlugin turns a descriptor index directly into a
// Kind. An entry added to one must go at the same place in the other.
enum class Kind {
  Gain,
  Latency,
  Params,
  State,
  MultiPort,
  Mono,
  NoOutput,
  NoPorts,
  NoPortInfo,
  InitFalse,
  NullCreate,
  Picky,
  FailProcess,
  RefuseStart,
  Slow,
};

// This feature list is shared by every descriptor and ends with null, as CLAP requires.
const char* const kFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_STEREO, nullptr};

// The fields follow clap_plugin_descriptor_t in order: version, id, name, vendor, url, manual url,
// support url, version string, description and features.
#define FX_DESCRIPTOR(id, name) \
  {CLAP_VERSION_INIT, "org.krevlo.fx." id, name, "Krevlo Tests", nullptr, nullptr, nullptr, "1.2.3", nullptr, kFeatures}

const clap_plugin_descriptor_t kDescriptors[] = {
    FX_DESCRIPTOR("gain", "Fx Gain"),
    FX_DESCRIPTOR("latency", "Fx Latency"),
    FX_DESCRIPTOR("params", "Fx Params"),
    FX_DESCRIPTOR("state", "Fx State"),
    FX_DESCRIPTOR("multiport", "Fx Multiport"),
    FX_DESCRIPTOR("mono", "Fx Mono"),
    FX_DESCRIPTOR("no-output", "Fx No Output"),
    FX_DESCRIPTOR("no-ports", "Fx No Ports"),
    FX_DESCRIPTOR("no-port-info", "Fx No Port Info"),
    FX_DESCRIPTOR("init-false", "Fx Init False"),
    FX_DESCRIPTOR("null-create", "Fx Null Create"),
    FX_DESCRIPTOR("picky", "Fx Picky"),
    FX_DESCRIPTOR("fail-process", "Fx Fail Process"),
    FX_DESCRIPTOR("refuse-start", "Fx Refuse Start"),
    FX_DESCRIPTOR("slow", "Fx Slow"),
};
// The count is derived from the array, so the module's descriptor count follows any addition.
constexpr uint32_t kDescriptorCount = sizeof kDescriptors / sizeof kDescriptors[0];

// The position of a Param in its list is also its index into Instance::values.
struct Param {
  clap_id id;
  const char* name;
  uint32_t flags;
  double min, max, def;
};

constexpr uint32_t kAuto = CLAP_PARAM_IS_AUTOMATABLE;

// Gain Reduction is read-only; process sets it through output events.
const std::vector<Param> kGainParams = {
    {10, "Gain", kAuto, 0.0, 2.0, 1.0},
    {11, "Gain Reduction", CLAP_PARAM_IS_READONLY, -60.0, 0.0, 0.0},
};
// The range 0..64 matches kMaxLatency, and createPlugin also stores the default of 8 into latency.
const std::vector<Param> kLatencyParams = {
    {20, "Latency", kAuto | CLAP_PARAM_IS_STEPPED, 0.0, 64.0, 8.0},
};
// get_info refuses index 3 ("Skipped"), which must not be listed.
const std::vector<Param> kParamsParams = {
    {1, "Mode", kAuto | CLAP_PARAM_IS_STEPPED, 0.0, 4.0, 2.0},
    {2, "Hidden", kAuto | CLAP_PARAM_IS_HIDDEN, 0.0, 1.0, 0.5},
    {3, "Bypass", kAuto | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED, 0.0, 1.0, 0.0},
    {99, "Skipped", kAuto, 0.0, 1.0, 0.0},
    {4, "Gain Reduction", CLAP_PARAM_IS_READONLY, -30.0, 0.0, -1.5},
    {5, "GR", CLAP_PARAM_IS_READONLY, -30.0, 0.0, 0.0},
    {6, "Fixed", kAuto | CLAP_PARAM_IS_STEPPED, 1.0, 1.0, 1.0},
    {7, "Plain", kAuto, 0.0, 2000.0, 1234.5},
    {8, "Long", kAuto, 0.0, 1.0, 0.5},
    {9, "Echo", kAuto, 0.0, 1.0, 0.0},
};
const std::vector<Param> kStateParams = {
    {1, "Level", kAuto, 0.0, 1.0, 0.25},
    {2, "Steps", kAuto | CLAP_PARAM_IS_STEPPED, 0.0, 10.0, 3.0},
};
// Load is a multiple of the block's duration to spin. Stall is in milliseconds and is spun once
// whenever it changes.
const std::vector<Param> kSlowParams = {
    {30, "Load", kAuto, 0.0, 8.0, 0.0},
    {31, "Stall", kAuto, 0.0, 2000.0, 0.0},
};
// This empty list serves kinds without parameters, and pluginExtension withholds the params
// extension when a kind's list is empty.
const std::vector<Param> kNoParams;

const std::vector<Param>& paramsOf(Kind kind) {
  switch (kind) {
    case Kind::Gain: return kGainParams;
    case Kind::Latency: return kLatencyParams;
    case Kind::Params: return kParamsParams;
    case Kind::State: return kStateParams;
    case Kind::Slow: return kSlowParams;
    default: return kNoParams;
  }
}

// The delay line holds kMaxLatency + 1 samples, so a delay of 64 reads the oldest sample instead
// of the one just written.
constexpr uint32_t kMaxLatency = 64;
constexpr char kStateMagic[4] = {'K', 'F', 'X', 'S'};
// The saved state is 4 magic bytes, two doubles and 200 filler bytes, which is 220 bytes with
// 8-byte doubles.
constexpr size_t kStateSize = 4 + 2 * sizeof(double) + 200;

// ---- Records -------------------------------------------------------------

std::mutex recordMutex;
// logCall appends one line per call here, and probeLog hands the whole text back.
std::string callLog;
// The thread fields start at -1 to mean "not yet checked", and channelPointersOk starts at 1 until
// a missing channel clears it.
KrevloClapFxRecord record = [] {
  KrevloClapFxRecord r{};
  r.resetSawAudio = r.resetSawMain = r.processSawAudio = r.processSawMain = -1;
  r.channelPointersOk = 1;
  return r;
}();
// This holds the host of the most recent successful create, for the probe.
std::atomic<const clap_host_t*> lastHost{nullptr};
// This sets how the gain editor answers sizing. Tests change it through probeSetEditorSizing.
std::atomic<int> editorSizing{KREVLO_CLAP_FX_SIZING_ROUNDS};

// recordMutex guards both callLog and record.
void logCall(const std::string& line) {
  std::lock_guard<std::mutex> lock(recordMutex);
  callLog += line;
  callLog += '\n';
}

// ---- Instance ------------------------------------------------------------

struct Instance {
  // This is the record handed to the host. Its plugin_data points back to this Instance, which
  // self recovers.
  clap_plugin_t plugin{};
  Kind kind = Kind::Gain;
  const clap_host_t* host = nullptr;
  // params points at one of the static lists, and values[i] holds the current value of
  // (*params)[i].
  const std::vector<Param>* params = nullptr;
  // There are 16 slots, and the longest list, kParamsParams, has 10. Values are atomic because
  // process writes them while the params extension reads them.
  std::atomic<double> values[16];
  // These flags make the first process and the first reset the only calls that record a thread
  // check.
  bool processedOnce = false;
  bool resetOnce = false;
  // latency
  std::atomic<uint32_t> latency{0};
  std::vector<float> delayL, delayR;
  // writePos is the next index written in both delay lines.
  size_t writePos = 0;
  // slow: the activated rate, and whether the stall was spun
  double rate = 48000.0;
  // stalled is the last Stall value that was spun, so a stall is spent once per change rather than
  // every block.
  double stalled = 0.0;
  // gain's editor: its size, main thread
  uint32_t editorWidth = 640, editorHeight = 480;

  // This is a linear search that returns -1 for an unknown id.
  int indexOf(clap_id id) const {
    for (size_t i = 0; i < params->size(); ++i)
      if ((*params)[i].id == id) return static_cast<int>(i);
    return -1;
  }
  double value(clap_id id) const {
    int i = indexOf(id);
    // Unknown ids read as 0.0.
    return i < 0 ? 0.0 : values[i].load();
  }
  void set(clap_id id, double v) {
    int i = indexOf(id);
    // Values for unknown ids are dropped.
    if (i >= 0) values[i].store(v);
  }
};

Instance* self(const clap_plugin_t* p) { return static_cast<Instance*>(p->plugin_data); }

// This looks up a host extension by id and casts it to the caller's type.
template <typename Ext>
const Ext* hostExt(const Instance* in, const char* id) {
  return static_cast<const Ext*>(in->host->get_extension(in->host, id));
}

// Asks the host's thread check; -1 when it offers none.
void threadCheck(const Instance* in, int& audio, int& main) {
  auto* tc = hostExt<clap_host_thread_check_t>(in, CLAP_EXT_THREAD_CHECK);
  if (!tc) return;
  audio = tc->is_audio_thread(in->host) ? 1 : 0;
  main = tc->is_main_thread(in->host) ? 1 : 0;
}

// Only InitFalse fails init.
bool pluginInit(const clap_plugin_t* p) {
  logCall("init");
  return self(p)->kind != Kind::InitFalse;
}

// This frees the Instance, and the clap_plugin_t inside it goes with it.
void pluginDestroy(const clap_plugin_t* p) {
  logCall("destroy");
  delete self(p);
}

bool pluginActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
  char line[96];
  std::snprintf(line, sizeof line, "activate %.0f %u %u", rate, minFrames, maxFrames);
  logCall(line);
  Instance* in = self(p);
  // Picky refuses every rate other than 48000 Hz, so its activation fails.
  if (in->kind == Kind::Picky && rate != 48000.0) return false;
  in->rate = rate;
  // Only Latency allocates delay lines. Other kinds keep empty lines, so the fills in stop and
  // reset do nothing for them.
  if (in->kind == Kind::Latency) {
    in->delayL.assign(kMaxLatency + 1, 0.0f);
    in->delayR.assign(kMaxLatency + 1, 0.0f);
  }
  return true;
}

void pluginDeactivate(const clap_plugin_t*) { logCall("deactivate"); }

bool pluginStart(const clap_plugin_t* p) {
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    ++record.startCalls;
  }
  logCall("start_processing");
  // RefuseStart fails only after its start has been counted and logged.
  return self(p)->kind != Kind::RefuseStart;
}

void pluginStop(const clap_plugin_t* p) {
  logCall("stop_processing");
  // A stop is a break in the audio: the delay line's tail goes, as common
  // frameworks' effects clear theirs.
  Instance* in = self(p);
  std::fill(in->delayL.begin(), in->delayL.end(), 0.0f);
  std::fill(in->delayR.begin(), in->delayR.end(), 0.0f);
}

void pluginReset(const clap_plugin_t* p) {
  Instance* in = self(p);
  logCall("reset");
  // Only the first reset records a thread check.
  if (!in->resetOnce) {
    in->resetOnce = true;
    int audio = -1, main = -1;
    threadCheck(in, audio, main);
    std::lock_guard<std::mutex> lock(recordMutex);
    record.resetSawAudio = audio;
    record.resetSawMain = main;
  }
  // Unlike stop, reset also rewinds writePos.
  std::fill(in->delayL.begin(), in->delayL.end(), 0.0f);
  std::fill(in->delayR.begin(), in->delayR.end(), 0.0f);
  in->writePos = 0;
}

// Every note field is -1, meaning any note, port, channel or key. The space defaults to core, and
// pushJunk passes another.
void pushParam(const clap_output_events_t* out, clap_id id, double value, uint16_t space = CLAP_CORE_EVENT_SPACE_ID) {
  clap_event_param_value_t e{};
  e.header.size = sizeof e;
  e.header.space_id = space;
  e.header.type = CLAP_EVENT_PARAM_VALUE;
  e.param_id = id;
  e.note_id = e.port_index = e.channel = e.key = -1;
  e.value = value;
  // The result of try_push is not checked.
  out->try_push(out, &e.header);
}

// Events a host must not take for parameter values: another space, another type
// whose note id sits where a param id would, and a value event cut short. Each
// lives in exactly its own size, so reading past it is caught.
void pushJunk(const clap_output_events_t* out, clap_id id) {
  // This event matches a real value event except for its space id.
  pushParam(out, id, 111.0, 1);
  clap_event_note_t note{};
  note.header.size = sizeof note;
  note.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
  note.header.type = CLAP_EVENT_NOTE_ON;
  // This is a note-on in the core space, so only its type sets it apart from a value event.
  note.note_id = static_cast<int32_t>(id);
  note.velocity = 1.0;
  out->try_push(out, &note.header);
  // This is a bare header with the value type, whose size covers no parameter fields.
  clap_event_header_t cut{};
  cut.size = sizeof cut;
  cut.space_id = CLAP_CORE_EVENT_SPACE_ID;
  cut.type = CLAP_EVENT_PARAM_VALUE;
  out->try_push(out, &cut);
}

clap_process_status pluginProcess(const clap_plugin_t* p, const clap_process_t* proc) {
  Instance* in = self(p);
  const uint32_t frames = proc->frames_count;
  // Only the first block logs and records which thread process ran on.
  if (!in->processedOnce) {
    in->processedOnce = true;
    logCall("process");
    int audio = -1, main = -1;
    threadCheck(in, audio, main);
    std::lock_guard<std::mutex> lock(recordMutex);
    record.processSawAudio = audio;
    record.processSawMain = main;
  }

  // Parameter events, in order.
  const uint32_t count = proc->in_events->size(proc->in_events);
  bool modeChanged = false;
  double mode = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    const clap_event_header_t* h = proc->in_events->get(proc->in_events, i);
    // This skips null events, non-core events and anything that is not a parameter value, before
    // casting to the value struct.
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
    in->set(e->param_id, e->value);
    // Only the last Mode value in the block is answered after the loop.
    if (in->kind == Kind::Params && e->param_id == 1) modeChanged = true, mode = e->value;
    // A Latency change is clamped to 0..64 and truncated to whole samples, so 70.6 becomes 64 and
    // 12.9 becomes 12. A restart is then requested so the host reactivates and rereads the
    // latency.
    if (in->kind == Kind::Latency && e->param_id == 20) {
      in->latency.store(static_cast<uint32_t>(std::clamp(e->value, 0.0, double(kMaxLatency))));
      in->host->request_restart(in->host);
    }
  }
  // Index count is one past the end, so a list that returns anything there is logged.
  if (proc->in_events->get(proc->in_events, count) != nullptr) {
    std::lock_guard<std::mutex> lock(recordMutex);
    callLog += "event list answers past its end\n";
  }

  // Every kind except Gain overwrites the record each block, so the record shows the last block.
  if (in->kind != Kind::Gain) {
    std::lock_guard<std::mutex> lock(recordMutex);
    record.lastBlockEvents = count;
    if (count > 0) {
      // At most KREVLO_CLAP_FX_MAX_EVENTS events are copied. Each copy is limited by both the
      // event's own size and the slot's size.
      record.eventCount = std::min<uint32_t>(count, KREVLO_CLAP_FX_MAX_EVENTS);
      for (uint32_t i = 0; i < record.eventCount; ++i) {
        const clap_event_header_t* h = proc->in_events->get(proc->in_events, i);
        std::memcpy(&record.events[i], h, std::min<size_t>(h->size, sizeof record.events[i]));
      }
    }
    // The transport is copied by value, so the record holds it after the block.
    record.hasTransport = proc->transport != nullptr;
    if (proc->transport) record.transport = *proc->transport;
    record.steadyTime = proc->steady_time;
    record.inputCount = proc->audio_inputs_count;
    record.outputCount = proc->audio_outputs_count;
    // Ports beyond each count record 0 channels.
    for (uint32_t k = 0; k < KREVLO_CLAP_FX_MAX_PORTS; ++k) {
      record.inputChannels[k] = k < proc->audio_inputs_count ? proc->audio_inputs[k].channel_count : 0;
      record.outputChannels[k] = k < proc->audio_outputs_count ? proc->audio_outputs[k].channel_count : 0;
    }
  }

  // Channels 0 and 1 of port 0, on both sides, feed every pass-through below.
  const float* inL = proc->audio_inputs[0].data32[0];
  const float* inR = proc->audio_inputs[0].data32[1];
  float* outL = proc->audio_outputs[0].data32[0];
  float* outR = proc->audio_outputs[0].data32[1];

  switch (in->kind) {
    case Kind::Gain: {
      // The meter reports -6 times the gain: -6 at the default of 1.0 and -12 at 2.0.
      const float g = static_cast<float>(in->value(10));
      for (uint32_t i = 0; i < frames; ++i) outL[i] = inL[i] * g, outR[i] = inR[i] * g;
      pushParam(proc->out_events, 11, -6.0 * g);
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Latency: {
      // The ring holds cap = 65 samples. With writePos 3 and delay 8, readPos = (3 + 65 - 8) % 65
      // = 60. Adding cap before subtracting keeps the unsigned index from dropping below zero.
      const size_t cap = in->delayL.size();
      const size_t delay = in->latency.load();
      for (uint32_t i = 0; i < frames; ++i) {
        // The write comes before the read, so a delay of 0 outputs the input sample itself.
        in->delayL[in->writePos] = inL[i];
        in->delayR[in->writePos] = inR[i];
        const size_t readPos = (in->writePos + cap - delay) % cap;
        outL[i] = in->delayL[readPos];
        outR[i] = in->delayR[readPos];
        in->writePos = (in->writePos + 1) % cap;
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::MultiPort: {
      // Like a real plug-in: every further port by the count it declared.
      static const uint32_t inDeclared[] = {2, 6}, outDeclared[] = {2, 1, 4};
      bool ok = true;
      float sum = 0.0f;
      // Every declared channel of the side input is read. A null pointer clears channelPointersOk,
      // and sum exists only so the reads happen.
      for (uint32_t k = 1; k < 2 && k < proc->audio_inputs_count; ++k)
        for (uint32_t c = 0; c < inDeclared[k]; ++c) {
          const float* ch = proc->audio_inputs[k].data32[c];
          if (!ch) ok = false;
          else for (uint32_t i = 0; i < frames; ++i) sum += ch[i];
        }
      // Each extra output is cleared, and a null pointer is recorded the same way.
      for (uint32_t k = 1; k < 3 && k < proc->audio_outputs_count; ++k)
        for (uint32_t c = 0; c < outDeclared[k]; ++c) {
          float* ch = proc->audio_outputs[k].data32[c];
          if (!ch) ok = false;
          else std::fill(ch, ch + frames, 0.0f);
        }
      (void)sum;
      if (!ok) {
        std::lock_guard<std::mutex> lock(recordMutex);
        record.channelPointersOk = 0;
      }
      std::copy(inL, inL + frames, outL);
      std::copy(inR, inR + frames, outR);
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Slow: {
      // Spins on the clock, never sleeps: a heavy plug-in uses the CPU it
      // takes, which is what the kernel's real-time limit counts.
      double spin = in->value(30) * frames / in->rate;
      const double stall = in->value(31);
      // A stall is added only when Stall differs from the last value spun. For example, 500 adds
      // 0.5 s once, and a later change back to 0 adds nothing.
      if (stall != in->stalled) {
        in->stalled = stall;
        spin += stall / 1000.0;
      }
      timespec start{}, now{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      // Whole seconds plus nanoseconds also handles a negative nanosecond difference.
      do clock_gettime(CLOCK_MONOTONIC, &now);
      while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 < spin);
      std::copy(inL, inL + frames, outL);
      std::copy(inR, inR + frames, outR);
      return CLAP_PROCESS_CONTINUE;
    }
    // The output is filled with 99 before the error is returned, so any of that output passed on
    // can be recognised.
    case Kind::FailProcess:
      std::fill(outL, outL + frames, 99.0f);
      std::fill(outR, outR + frames, 99.0f);
      return CLAP_PROCESS_ERROR;
    default:
      break;
  }
  // Only Params can reach this point with modeChanged set. It sends the junk events, then Echo =
  // mode / 4 (mode 2 gives 0.5) and Gain Reduction = -7.5.
  if (modeChanged) {
    pushJunk(proc->out_events, 9);
    pushParam(proc->out_events, 9, mode / 4.0);
    pushParam(proc->out_events, 4, -7.5);
  }
  // The remaining kinds pass their audio through.
  std::copy(inL, inL + frames, outL);
  std::copy(inR, inR + frames, outR);
  return CLAP_PROCESS_CONTINUE;
}

// ---- Parameters ----------------------------------------------------------

uint32_t paramsCount(const clap_plugin_t* p) { return static_cast<uint32_t>(self(p)->params->size()); }

// The refusal is by id 99, so only Params' index 3 fails, and the indexes after it still answer.
bool paramsInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
  const auto& list = *self(p)->params;
  if (index >= list.size() || list[index].id == 99) return false;
  const Param& q = list[index];
  info->id = q.id;
  info->flags = q.flags;
  info->cookie = nullptr;
  // snprintf cuts the name to the field and terminates it.
  std::snprintf(info->name, sizeof info->name, "%s", q.name);
  std::snprintf(info->module, sizeof info->module, "%s", "");
  info->min_value = q.min;
  info->max_value = q.max;
  info->default_value = q.def;
  return true;
}

bool paramsValue(const clap_plugin_t* p, clap_id id, double* out) {
  const Instance* in = self(p);
  const int i = in->indexOf(id);
  if (i < 0) return false;
  *out = in->values[i].load();
  return true;
}

bool paramsText(const clap_plugin_t* p, clap_id id, double value, char* out, uint32_t capacity) {
  const Instance* in = self(p);
  // Unknown ids and a zero capacity fail before anything is written.
  if (in->indexOf(id) < 0 || capacity == 0) return false;
  if (in->kind == Kind::Params) {
    // Plain offers no text.
    if (id == 7) return false;
    if (id == 8) {
      // The buffer is filled up to capacity with 'x' and no terminator, so a reader must stop at
      // capacity.
      std::memset(out, 'x', capacity);  // no NUL anywhere
      return true;
    }
    // Mode 2.0 gives "Mode 2". A positive snprintf result counts as success even when the text was
    // cut.
    if (id == 1) return std::snprintf(out, capacity, "Mode %d", static_cast<int>(value)) > 0;
  }
  // The meters are shown in dB, so -1.5 gives "-1.5 dB".
  if ((in->kind == Kind::Gain && id == 11) || (in->kind == Kind::Params && id == 4))
    return std::snprintf(out, capacity, "%.1f dB", value) > 0;
  if (in->kind == Kind::Gain) return std::snprintf(out, capacity, "%.2f x", value) > 0;
  if (in->kind == Kind::Latency) return std::snprintf(out, capacity, "%d smp", static_cast<int>(value)) > 0;
  // Everything else gets three decimals, so 0.25 gives "0.250".
  return std::snprintf(out, capacity, "%.3f", value) > 0;
}

// Text-to-value conversion is not supported.
bool paramsFromText(const clap_plugin_t*, clap_id, const char*, double*) { return false; }
// Parameter values only; what process answers to them is left to process.
void paramsFlush(const clap_plugin_t* p, const clap_input_events_t* events, const clap_output_events_t*) {
  Instance* in = self(p);
  // A null list counts as empty.
  const uint32_t count = events ? events->size(events) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const clap_event_header_t* h = events->get(events, i);
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
    in->set(e->param_id, e->value);
    // This applies the same clamp and restart as process, so Latency reacts the same way to values
    // flushed outside process.
    if (in->kind == Kind::Latency && e->param_id == 20) {
      in->latency.store(static_cast<uint32_t>(std::clamp(e->value, 0.0, double(kMaxLatency))));
      in->host->request_restart(in->host);
    }
  }
}

// The field order is count, get_info, get_value, value_to_text, text_to_value and flush.
const clap_plugin_params_t kParamsExt = {paramsCount, paramsInfo, paramsValue, paramsText, paramsFromText, paramsFlush};

// ---- State ---------------------------------------------------------------

bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream) {
  const Instance* in = self(p);
  unsigned char bytes[kStateSize];
  std::memcpy(bytes, kStateMagic, 4);
  // These are the values of ids 1 and 2, which are State's Level and Steps.
  const double level = in->value(1), steps = in->value(2);
  std::memcpy(bytes + 4, &level, sizeof level);
  // With 8-byte doubles, level fills bytes 4 to 11 and steps fills bytes 12 to 19.
  std::memcpy(bytes + 12, &steps, sizeof steps);
  // Filler byte i is the low 8 bits of i x 7, so byte 40 is 280 mod 256 = 24. stateLoad only
  // counts these bytes.
  for (size_t i = 20; i < kStateSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  // Each call writes at most 7 bytes and the position advances by what the stream took, so partial
  // writes are continued. 220 bytes go as 31 calls of 7 and one of 3.
  for (size_t pos = 0; pos < kStateSize;) {
    const int64_t n = stream->write(stream, bytes + pos, std::min<size_t>(7, kStateSize - pos));
    // A result of zero or less ends the save with failure, which also stops a stream that takes
    // nothing from looping forever.
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream) {
  Instance* in = self(p);
  std::vector<unsigned char> bytes;
  unsigned char chunk[5];
  for (;;) {
    // Reads come 5 bytes at a time until a 0 result marks the end. A negative result fails the
    // load.
    const int64_t n = stream->read(stream, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // The load requires exactly kStateSize bytes starting with the magic. Anything else fails before
  // any value changes.
  if (bytes.size() != kStateSize || std::memcmp(bytes.data(), kStateMagic, 4) != 0) return false;
  double level, steps;
  std::memcpy(&level, bytes.data() + 4, sizeof level);
  std::memcpy(&steps, bytes.data() + 12, sizeof steps);
  // set stores a value only when the instance has that id.
  in->set(1, level);
  in->set(2, steps);
  return true;
}

const clap_plugin_state_t kStateExt = {stateSave, stateLoad};

// ---- Latency and tail ----------------------------------------------------

uint32_t latencyGet(const clap_plugin_t* p) { return self(p)->latency.load(); }
// Only pluginExtension's Latency entry offers kLatencyExt.
const clap_plugin_latency_t kLatencyExt = {latencyGet};

// Latency reports UINT32_MAX, which CLAP reads as an infinite tail. The only other kind offered
// this extension, Gain, reports 48000.
uint32_t tailGet(const clap_plugin_t* p) { return self(p)->kind == Kind::Latency ? UINT32_MAX : 48000; }
const clap_plugin_tail_t kTailExt = {tailGet};

// ---- Audio ports ---------------------------------------------------------

uint32_t portsCount(const clap_plugin_t* p, bool input) {
  // MultiPort has 2 inputs and 3 outputs, and NoOutput has one input and no outputs. Every other
  // kind has 1 of each, including NoPorts, whose extension is withheld.
  switch (self(p)->kind) {
    case Kind::MultiPort: return input ? 2 : 3;
    case Kind::NoOutput: return input ? 1 : 0;
    default: return 1;
  }
}

bool portsGet(const clap_plugin_t* p, uint32_t index, bool input, clap_audio_port_info_t* info) {
  const Kind kind = self(p)->kind;
  // NoPortInfo counts its ports but fails every lookup.
  if (kind == Kind::NoPortInfo || index >= portsCount(p, input)) return false;
  uint32_t channels = 2;
  if (kind == Kind::Mono && input) channels = 1;
  // MultiPort's extra ports are input 1 with 6 channels, output 1 with 1 and output 2 with 4.
  if (kind == Kind::MultiPort && index > 0) channels = input ? 6 : (index == 1 ? 1 : 4);
  info->id = index;
  std::snprintf(info->name, sizeof info->name, "%s %u", input ? "In" : "Out", index);
  // Only port 0 is flagged as main.
  info->flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
  info->channel_count = channels;
  // The 6- and 4-channel ports get no port type.
  info->port_type = channels == 2 ? CLAP_PORT_STEREO : channels == 1 ? CLAP_PORT_MONO : nullptr;
  // No port is paired for in-place processing.
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

const clap_plugin_audio_ports_t kPortsExt = {portsCount, portsGet};

// ---- Editor --------------------------------------------------------------

bool guiSupported(const clap_plugin_t*, const char* api, bool floating) {
  // Only embedded X11 windows are accepted.
  return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !floating;
}
bool guiPreferred(const clap_plugin_t*, const char** api, bool* floating) {
  *api = CLAP_WINDOW_API_X11;
  *floating = false;
  return true;
}
bool guiCreate(const clap_plugin_t* p, const char* api, bool floating) {
  logCall(std::string("gui.create ") + (api ? api : "null") + (floating ? " floating" : ""));
  // In the in-show mode the editor starts at 32 x 32 and takes its real size in guiShow.
  if (editorSizing.load() == KREVLO_CLAP_FX_SIZING_IN_SHOW) self(p)->editorWidth = self(p)->editorHeight = 32;
  return true;
}
void guiDestroy(const clap_plugin_t*) {
  logCall("gui.destroy");
  // The shared X11 editor is destroyed along with the GUI.
  krevlo_test::clapEditor().destroy();
}
bool guiScale(const clap_plugin_t*, double) { return false; }
// This reports the stored size, which is 640 x 480 until set_size or show changes it.
bool guiSize(const clap_plugin_t* p, uint32_t* w, uint32_t* h) {
  *w = self(p)->editorWidth;
  *h = self(p)->editorHeight;
  return true;
}
// Only the fixed mode reports the editor as not resizable.
bool guiCanResize(const clap_plugin_t*) { return editorSizing.load() != KREVLO_CLAP_FX_SIZING_FIXED; }
bool guiHints(const clap_plugin_t*, clap_gui_resize_hints_t*) { return false; }
// The value is raised to min, then rounded up to the next multiple of KREVLO_CLAP_FX_SIZE_STEP. A
// value already on a step at or above min comes back unchanged.
uint32_t roundUp(uint32_t v, uint32_t min) {
  v = std::max(v, min);
  return (v + KREVLO_CLAP_FX_SIZE_STEP - 1) / KREVLO_CLAP_FX_SIZE_STEP * KREVLO_CLAP_FX_SIZE_STEP;
}
// Only the rounding mode adjusts sizes; the other modes refuse and leave w and h as given.
bool guiAdjust(const clap_plugin_t*, uint32_t* w, uint32_t* h) {
  logCall("gui.adjust_size " + std::to_string(*w) + " " + std::to_string(*h));
  if (editorSizing.load() != KREVLO_CLAP_FX_SIZING_ROUNDS) return false;
  *w = roundUp(*w, KREVLO_CLAP_FX_MIN_WIDTH);
  *h = roundUp(*h, KREVLO_CLAP_FX_MIN_HEIGHT);
  return true;
}
// set_size accepts only sizes that roundUp leaves unchanged, that is, sizes adjust_size would
// return as they are.
bool guiSetSize(const clap_plugin_t* p, uint32_t w, uint32_t h) {
  logCall("gui.set_size " + std::to_string(w) + " " + std::to_string(h));
  if (editorSizing.load() != KREVLO_CLAP_FX_SIZING_ROUNDS || roundUp(w, KREVLO_CLAP_FX_MIN_WIDTH) != w ||
      roundUp(h, KREVLO_CLAP_FX_MIN_HEIGHT) != h)
    return false;
  self(p)->editorWidth = w;
  self(p)->editorHeight = h;
  // The X11 editor is told of the size only when it is enabled.
  if (krevlo_test::X11Editor::enabled()) krevlo_test::x11Editor().resized(static_cast<int>(w), static_cast<int>(h));
  return true;
}
bool guiParent(const clap_plugin_t* p, const clap_window_t* w) {
  logCall(std::string("gui.set_parent ") + w->api + " " + std::to_string(w->x11));
  // The editor is parented with the X11 window id at the stored size.
  return krevlo_test::clapEditor().setParent(self(p)->host, w->x11, self(p)->editorWidth, self(p)->editorHeight);
}
bool guiTransient(const clap_plugin_t*, const clap_window_t*) { return false; }
void guiTitle(const clap_plugin_t*, const char*) {}
bool guiShow(const clap_plugin_t* p) {
  logCall("gui.show");
  // In the in-show mode the size changes during show, so the host must read it again afterwards.
  if (editorSizing.load() == KREVLO_CLAP_FX_SIZING_IN_SHOW) {
    self(p)->editorWidth = KREVLO_CLAP_FX_SHOWN_WIDTH;
    self(p)->editorHeight = KREVLO_CLAP_FX_SHOWN_HEIGHT;
    if (krevlo_test::X11Editor::enabled())
      krevlo_test::x11Editor().resized(KREVLO_CLAP_FX_SHOWN_WIDTH, KREVLO_CLAP_FX_SHOWN_HEIGHT);
  }
  return true;
}
bool guiHide(const clap_plugin_t*) {
  logCall("gui.hide");
  return true;
}

// The order follows clap_plugin_gui_t's fields.
const clap_plugin_gui_t kGuiExt = {guiSupported, guiPreferred, guiCreate,  guiDestroy,   guiScale,
                                   guiSize,      guiCanResize, guiHints,   guiAdjust,    guiSetSize,
                                   guiParent,    guiTransient, guiTitle,   guiShow,      guiHide};

// ---- Plug-in and factory -------------------------------------------------

const void* pluginExtension(const clap_plugin_t* p, const char* id) {
  const Kind kind = self(p)->kind;
  const bool gain = kind == Kind::Gain;
  // A null entry marks an extension that this kind withholds.
  const krevlo_test::ClapExtension offered[] = {
      {CLAP_EXT_AUDIO_PORTS, kind == Kind::NoPorts ? nullptr : &kPortsExt},
      {CLAP_EXT_PARAMS, paramsOf(kind).empty() ? nullptr : &kParamsExt},
      {CLAP_EXT_STATE, kind == Kind::State ? &kStateExt : nullptr},
      {CLAP_EXT_LATENCY, kind == Kind::Latency ? &kLatencyExt : nullptr},
      {CLAP_EXT_TAIL, kind == Kind::Latency || gain ? &kTailExt : nullptr},
      {CLAP_EXT_GUI, gain ? &kGuiExt : nullptr},
      {CLAP_EXT_TIMER_SUPPORT, gain ? &krevlo_test::ClapX11Editor::timerExtension : nullptr},
      {CLAP_EXT_POSIX_FD_SUPPORT, gain ? &krevlo_test::ClapX11Editor::fdExtension : nullptr},
  };
  return krevlo_test::findExtension(offered, id);
}

void pluginOnMainThread(const clap_plugin_t*) {
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    // on_main_thread callbacks are counted for the probe.
    ++record.onMainThreadCalls;
  }
  logCall("on_main_thread");
}

// Every instance's record; the descriptor and data are its own.
const clap_plugin_t kCallbacks = {nullptr,     nullptr,    pluginInit,  pluginDestroy, pluginActivate,  pluginDeactivate,
                                  pluginStart, pluginStop, pluginReset, pluginProcess, pluginExtension, pluginOnMainThread};

const clap_plugin_t* createPlugin(uint32_t index, const clap_host_t* host) {
  logCall(std::string("create ") + kDescriptors[index].id);
  // The index doubles as a Kind, which works only while Kind keeps kDescriptors' order.
  const Kind kind = static_cast<Kind>(index);
  // NullCreate logs the create, then returns null.
  if (kind == Kind::NullCreate) return nullptr;
  auto* in = new Instance;
  in->kind = kind;
  in->host = host;
  in->params = &paramsOf(kind);
  // Each value starts at its parameter's default.
  for (size_t k = 0; k < in->params->size(); ++k) in->values[k].store((*in->params)[k].def);
  in->plugin = krevlo_test::pluginRecord(kCallbacks, &kDescriptors[index], in);
  // Latency starts at 8 samples, the parameter's default.
  if (kind == Kind::Latency) in->latency.store(8);
  lastHost.store(host);
  return &in->plugin;
}

bool entryInit(const char*) {
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    // Entry inits are counted so tests can see how often the module was initialised.
    ++record.entryInits;
  }
  logCall("entry.init");
  return true;
}

void entryDeinit() { logCall("entry.deinit"); }

// ---- Probe ---------------------------------------------------------------

void probeLog(char* out, size_t capacity) {
  // With zero capacity, nothing is written.
  if (capacity == 0) return;
  std::lock_guard<std::mutex> lock(recordMutex);
  // snprintf cuts the log to capacity - 1 characters and terminates it.
  std::snprintf(out, capacity, "%s", callLog.c_str());
}

void probeRecord(KrevloClapFxRecord* out) {
  // The whole record is copied under the lock, so no field is read while it is being written.
  std::lock_guard<std::mutex> lock(recordMutex);
  *out = record;
}

const clap_host_t* probeLastHost() { return lastHost.load(); }

// The setting takes effect at the editor's next sizing call.
void probeSetEditorSizing(int sizing) { editorSizing.store(sizing); }

const KrevloClapFxProbe kProbe = {probeLog, probeRecord, probeLastHost, probeSetEditorSizing};

}  // namespace

const krevlo_test::ClapModule krevlo_test::kClapModule = {kDescriptors, kDescriptorCount, createPlugin, entryInit,
                                                          entryDeinit};

extern "C" {
// Tests find the probe table through this C symbol; it points to static data.
CLAP_EXPORT const KrevloClapFxProbe* krevlo_clap_fx_probe(void) { return &kProbe; }
}
