/*
 * A test double for Plugin that applies a gain and delays both channels through a circular buffer
 * sized from maxLatency, recording each call for tests to inspect. One step_ counter stamps stop,
 * start and process calls, so a test can compare their order. mutex_ guards params_ and state_
 * across threads, while stopMutex_ and stopped_ let waitStopCalls sleep until stopProcessing has
 * run often enough. owed_ is set by setParam when editsWaitForBlock is on, and cleared by a
 * processed block or a getState that does not throw.
 */
#include "support/fake_plugin.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace bridge::test {

FakePlugin::FakePlugin(FakePluginOptions options)
    : gain(options.gain),
      latency(options.latency),
      liveCounter_(options.liveCounter),
      meter_(options.meter),
      editor_(options.editor),
      tail_(options.tailSeconds),
      paramsFromAudio_(options.paramsFromAudio),
      busyFrom_(options.busyFrom),
      busyFor_(options.busyFor),
      editsWaitForBlock_(options.editsWaitForBlock),
      onProcess_(std::move(options.onProcess)),
      onLatency_(std::move(options.onLatency)),
      params_(std::move(options.params)),
      state_{'F', 'K'},
      delayL_(static_cast<size_t>(options.maxLatency) + 1, 0.0f),
      delayR_(static_cast<size_t>(options.maxLatency) + 1, 0.0f) {
  // The destructor decrements the same counter, so it holds the number of instances still alive.
  if (liveCounter_) ++*liveCounter_;
  if (params_.empty()) {
    ParamInfo p;
    p.id = "0";
    p.name = "Gain";
    p.unit = "dB";
    p.value = 0.5f;
    p.text = "0.0";
    p.def = 0.5f;
    params_.push_back(p);
  }
  // Indices are renumbered in table order, replacing any index the options carried.
  for (size_t i = 0; i < params_.size(); ++i) params_[i].index = static_cast<int32_t>(i);
}

FakePlugin::~FakePlugin() {
  // The exchange clears the flag, so editorClosed fires only when the editor was still open.
  if (editorOpen.exchange(false)) editorClosed();
  if (liveCounter_) --*liveCounter_;
}

int FakePlugin::latencySamples() {
  if (onLatency_) onLatency_();
  return latency.load();
}

void FakePlugin::reset() {
  ++resetCalls;
  std::fill(delayL_.begin(), delayL_.end(), 0.0f);
  std::fill(delayR_.begin(), delayR_.end(), 0.0f);
  writePos_ = 0;
}

void FakePlugin::stopProcessing() {
  // Every stop, start and process takes the next step, so 0 means never called.
  lastStopStep.store(++step_);
  stopThread.store(std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    ++stopCalls;
  }
  stopped_.notify_all();
}

void FakePlugin::startProcessing() {
  lastStartStep.store(++step_);
  ++startCalls;
}

bool FakePlugin::waitStopCalls(int calls, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return stopped_.wait_for(lock, bound, [&] { return stopCalls.load() >= calls; });
}

bool FakePlugin::process(float* left, float* right, int frames, const Transport& transport) {
  lastProcessStep.store(++step_);
  processThread.store(std::this_thread::get_id());
  if (onProcess_) onProcess_();
  const int call = calls_++;
  // calls_ counts refused calls too, and a refused block is left untouched; with busyFrom 2 and
  // busyFor 3, calls 2, 3 and 4 are refused.
  if (busy.load() || (busyFrom_ >= 0 && call >= busyFrom_ && call < busyFrom_ + busyFor_)) {
    busyCalls.fetch_add(1);
    return false;
  }
  const float g = gain.load(std::memory_order_relaxed);
  const size_t cap = delayL_.size();
  // The delay is clamped to 0..cap-1, so a negative latency gives 0; with maxLatency 4096, cap is
  // 4097 and a latency of 5000 becomes 4096.
  const size_t delay = std::min(static_cast<size_t>(std::max(latency.load(std::memory_order_relaxed), 0)), cap - 1);
  for (int i = 0; i < frames; ++i) {
    delayL_[writePos_] = left[i] * g;
    delayR_[writePos_] = right[i] * g;
    // With delay 0 this reads the sample just written; with delay 3 it reads the one written three
    // frames earlier.
    size_t readPos = (writePos_ + cap - delay) % cap;
    left[i] = delayL_[readPos];
    right[i] = delayR_[readPos];
    writePos_ = (writePos_ + 1) % cap;
  }
  lastTimelineSample.store(transport.timelineSample, std::memory_order_relaxed);
  framesProcessed.fetch_add(frames, std::memory_order_relaxed);
  owed_.store(false);
  // The release store lets a test that loads processCalls with acquire see the stores made before
  // it.
  processCalls.fetch_add(1, std::memory_order_release);
  if (paramsFromAudio_) paramChanged(0);
  return true;
}

std::vector<ParamInfo> FakePlugin::params() {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

void FakePlugin::setParam(int index, float normalized) {
  mainCalls.push_back("setParam " + std::to_string(index));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An out-of-range index is still logged in mainCalls but changes nothing and fires no
    // paramChanged.
    if (index < 0 || static_cast<size_t>(index) >= params_.size()) return;
    params_[index].value = normalized;
    char text[32];
    // Formats with two decimals, so 0.5 becomes "0.50".
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(normalized));
    params_[index].text = text;
  }
  if (editsWaitForBlock_) owed_.store(true);
  paramChanged(index);
}

bool FakePlugin::getParam(int index, float& normalized, std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= params_.size()) return false;
  normalized = params_[index].value;
  text = params_[index].text;
  return true;
}

std::vector<uint8_t> FakePlugin::getState() {
  if (stateThrows) throw std::runtime_error("the state could not be read");
  // Cleared only when the read goes ahead, since a throwing getState returns before this.
  owed_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool FakePlugin::setState(const std::vector<uint8_t>& blob) {
  mainCalls.push_back("setState");
  // A refused blob is logged but leaves state_ as it was.
  if (blob.size() < 2 || blob[0] != 'F' || blob[1] != 'K') return false;
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = blob;
  return true;
}

bool FakePlugin::gainReduction(float& value) {
  if (!meter_) return false;
  value = meterValue.load(std::memory_order_relaxed);
  return true;
}

float FakePlugin::toDb(float value) { return meter_ ? value : NAN; }

void FakePlugin::openEditor(const std::string& title) {
  // With no editor, the title is not recorded and the flag stays false.
  if (!editor_) return;
  lastEditorTitle = title;
  editorOpen = true;
}

void FakePlugin::closeEditor() { editorOpen = false; }

}  // namespace bridge::test
