#include "engine/chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "engine/realtime_thread.h"
#include "util/clock.h"

namespace bridge {

namespace {

// The dry copies hold a whole block of the largest size.
constexpr size_t kDrySamples = static_cast<size_t>(kMaxFrameSamples);
// Queue bytes a live chain may hold per sample of latency: twice a stereo
// float32 sample.
constexpr size_t kLatencyAllowance = 2 * 2 * sizeof(float);

int32_t clampLatency(int reported) {
  if (reported < 0) return 0;
  return std::min<int32_t>(reported, Chain::kMaxSlotLatency);
}

// Reads `in` through the slot's delay line into `dry`: dry[i] is the input of
// `latency` samples before.
void delayInto(const float* in, float* dry, float* line, int64_t index, int32_t latency, int frames) {
  const int64_t size = int64_t{latency} + 1;
  int64_t w = index % size;
  for (int i = 0; i < frames; ++i) {
    int64_t r = w + 1 == size ? 0 : w + 1;
    dry[i] = line[r];
    line[w] = in[i];
    w = r;
  }
}

float peakOf(const float* a, const float* b, int frames) {
  float peak = 0.0f;
  for (int i = 0; i < frames; ++i) peak = std::max(peak, std::max(std::fabs(a[i]), std::fabs(b[i])));
  return peak;
}

// Left/right correlation of one block; NaN when either side is silent.
float correlationOf(const float* left, const float* right, int frames) {
  double x = 0.0, el = 0.0, er = 0.0;
  for (int i = 0; i < frames; ++i) {
    x += left[i] * right[i];
    el += left[i] * left[i];
    er += right[i] * right[i];
  }
  if (el > 1e-9 && er > 1e-9) return static_cast<float>(x / std::sqrt(el * er));
  return NAN;
}

}  // namespace

// What setSlots/refreshLatency work out for one slot on the main thread. Once
// the worker has adopted, the buffers here are the ones it replaced.
struct Chain::Prepared {
  Slot* slot = nullptr;
  int32_t latency = 0;
  bool duplicate = false;  // the same slot earlier in the list
  bool newDelay = false;
  std::vector<float> delayL, delayR;
  bool newDry = false;
  std::vector<float> dryL, dryR;
};

// A complete slot list ready to go live. Built and freed on the main thread;
// the worker only swaps its contents with its own.
struct Chain::Install {
  // The list to process; once adopted, the list it replaced.
  SlotList list;
  std::vector<Prepared> prepared;
  // Slots of the replaced list that are not in the new one and have a plug-in:
  // the worker stops their processing as it adopts.
  SlotList retired;
  int32_t latency = 0;
};

Chain::Chain(int streamNumber, double rate, Output output, bool dropLate, ChainHooks hooks)
    : stream(streamNumber),
      sampleRate(rate),
      output_(std::move(output)),
      dropLate_(dropLate),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? hooks_.clock : std::function<double()>(nowMs)),
      fadeStep_(static_cast<float>(1.0 / (rate * 0.01))),
      // A message pushed to a chain need not be a frame and may be of any size:
      // only storage that a real frame could fill is kept for later messages.
      spares_(kSpareBuffers, kMaxInputFrameBytes),
      workL_(kDrySamples, 0.0f),
      workR_(kDrySamples, 0.0f) {
  try {
    worker_ = std::thread(&Chain::run, this);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

Chain::~Chain() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined with no lock held: the worker needs the queue lock to see `stop_`.
  if (worker_.joinable()) worker_.join();
  if (full_ && hooks_.backPressure) hooks_.backPressure(false);
  // The worker has ended: its list is ours now. An installation nobody took
  // back (its publisher cannot be waiting while the chain goes) is released
  // with it.
  SlotList slots;
  slots.swap(list_);
  for (Install* left : {pending_.exchange(nullptr), std::exchange(adoptedInstall_, nullptr)}) {
    std::unique_ptr<Install> install(left);
    if (!install) continue;
    slots.insert(slots.end(), install->list.begin(), install->list.end());
  }
  {
    // Dropped before the hook runs, so the hook's list holds the last references.
    SlotList copy;
    std::lock_guard<std::mutex> lock(listMutex_);
    copy.swap(installed_);
  }
  if (!slots.empty() && hooks_.release) hooks_.release(std::move(slots));
}

std::vector<Chain::Prepared> Chain::prepare(const SlotList& list) const {
  // Reads only what adoption alone writes (latency, buffer sizes), and no
  // adoption is outstanding while setSlots or refreshLatency runs.
  std::vector<Prepared> out(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    Prepared& p = out[i];
    p.slot = list[i].get();
    if (p.slot == nullptr) continue;
    for (size_t j = 0; j < i; ++j)
      if (out[j].slot == p.slot) {
        p.duplicate = true;
        p.latency = out[j].latency;
      }
    if (p.duplicate) continue;
    const Slot& s = *p.slot;
    p.latency = s.plugin ? clampLatency(s.plugin->latencySamples()) : 0;
    const size_t lineSize = static_cast<size_t>(p.latency) + 1;
    if (p.latency != s.latency || s.delayL.size() != lineSize || s.delayR.size() != lineSize) {
      p.newDelay = true;
      p.delayL.assign(lineSize, 0.0f);
      p.delayR.assign(lineSize, 0.0f);
    }
    if (s.dryL.size() < kDrySamples || s.dryR.size() < kDrySamples) {
      p.newDry = true;
      p.dryL.assign(kDrySamples, 0.0f);
      p.dryR.assign(kDrySamples, 0.0f);
    }
  }
  return out;
}

int32_t Chain::publish(std::unique_ptr<Install> install) {
  int64_t total = 0;
  for (const Prepared& p : install->prepared)
    if (p.slot != nullptr) total += p.latency;
  install->latency = static_cast<int32_t>(std::min(total, kMaxChainLatency));
  const int32_t sum = install->latency;
  Install* const published = install.release();
  pending_.store(published, std::memory_order_release);
  std::unique_lock<std::mutex> lock(queueMutex_);
  // Under the lock: the worker checks `pending_` under it before it waits.
  wake_.notify_all();
  adopted_.wait(lock, [&] { return adoptedInstall_ == published; });
  adoptedInstall_ = nullptr;
  lock.unlock();
  // The old list and the replaced buffers go here, on the caller's thread.
  delete published;
  return sum;
}

void Chain::setSlots(SlotList slots) {
  std::lock_guard<std::mutex> serial(installMutex_);
  auto install = std::make_unique<Install>();
  install->prepared = prepare(slots);
  // installed_ changes only under installMutex_, which this thread holds.
  for (const std::shared_ptr<Slot>& s : installed_)
    if (s && s->plugin && std::find(slots.begin(), slots.end(), s) == slots.end()) install->retired.push_back(s);
  install->list = slots;
  publish(std::move(install));
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    installed_.swap(slots);
  }
  // The main side's old copy goes here, outside the lock.
}

void Chain::stopAll(const SlotList& list) {
  for (const std::shared_ptr<Slot>& slot : list)
    if (slot && slot->plugin) slot->plugin->stopProcessing();
}

void Chain::answerQuiet(uint64_t ticket) {
  if (ticket == 0) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    quietDone_ = ticket;
  }
  quieted_.notify_all();
}

bool Chain::quietNow(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  const uint64_t ticket = ++quietAsked_;
  wake_.notify_all();
  return quieted_.wait_for(lock, bound, [&] { return quietDone_ >= ticket; });
}

bool Chain::flowing(std::chrono::milliseconds gap) const {
  const double last = lastBlockMs.load(std::memory_order_relaxed);
  // Large blocks come seldom: a stream of them flows for a few of their
  // periods after each.
  const double periods = 3.0 * lastBlockFrames_.load(std::memory_order_relaxed) * 1000.0 / sampleRate;
  return last != 0.0 && clock_() - last <= std::max(static_cast<double>(gap.count()), periods);
}

int Chain::refreshLatency() {
  // Serialised with setSlots: the list cannot change between reading the
  // figures and installing them.
  std::lock_guard<std::mutex> serial(installMutex_);
  auto install = std::make_unique<Install>();
  install->list = installed_;
  install->prepared = prepare(install->list);
  return publish(std::move(install));
}

SlotList Chain::slots() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return installed_;
}

void Chain::push(std::vector<uint8_t>&& frame) {
  const double now = clock_();
  // Frames dropped for space are freed after the lock is let go; made only
  // when there are some.
  std::vector<std::vector<uint8_t>> dropped;
  const size_t size = frame.size();
  bool seed = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(Block{now, std::move(frame)});
    queueBytes_ += size;
    spares_.take(frame);
    seed = seeds_ < kSeedBuffers && size <= kMaxInputFrameBytes;
    if (seed) ++seeds_;
    if (dropLate_) {
      // A stalled or slow worker: the oldest frames are the latest already. A
      // chain with latency legitimately holds that much more audio in flight.
      const size_t bound = hooks_.maxQueueBytes + kLatencyAllowance * static_cast<size_t>(latency.load());
      int32_t count = 0;
      while (queueBytes_ > bound && queue_.size() > 1) {
        dropped.push_back(std::move(queue_.front().data));
        queueBytes_ -= dropped.back().size();
        queue_.pop_front();
        ++count;
      }
      if (count != 0) late_.fetch_add(count);
    } else if (!full_ && queueBytes_ >= hooks_.maxQueueBytes && hooks_.backPressure) {
      full_ = true;
      hooks_.backPressure(true);
    }
  }
  wake_.notify_one();
  if (seed) {
    std::vector<uint8_t> spare;
    spare.reserve(size);
    if (frame.capacity() == 0) {
      frame.swap(spare);
    } else {
      std::lock_guard<std::mutex> lock(queueMutex_);
      spares_.keep(spare);
    }
  }
}

size_t Chain::backlog() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

ChainStats Chain::takeStats() {
  ChainStats stats;
  const double cpu = cpuMs_.exchange(0.0);
  const double audio = audioMs_.exchange(0.0);
  stats.load = audio > 0.0 ? cpu / audio : 0.0;
  stats.resets = resets_.exchange(0);
  stats.late = late_.exchange(0);
  stats.dropped = dropped_.exchange(0);
  stats.passedDry = passedDry_.exchange(0);
  errors_.drain([&](int, const char* text) { stats.errors.emplace_back(text); });
  for (const std::shared_ptr<Slot>& slot : slots()) {
    const double ms = slot->cpuMs.exchange(0.0);
    stats.slots.push_back({slot->key, audio > 0.0 ? ms / audio : 0.0});
  }
  return stats;
}

std::vector<SlotLevels> Chain::takeLevels() {
  std::vector<SlotLevels> out;
  for (const std::shared_ptr<Slot>& slot : slots()) {
    // Acquire: every row below `written` is complete.
    const uint32_t written = slot->written.load(std::memory_order_acquire);
    const uint32_t read = slot->read.load(std::memory_order_relaxed);
    if (written == read) continue;
    if (slot->meter.load(std::memory_order_relaxed)) {
      SlotLevels levels{slot, {}};
      levels.rows.reserve(written - read);
      for (uint32_t i = read; i != written; ++i) levels.rows.push_back(slot->rows[i % kLevelRingRows]);
      out.push_back(std::move(levels));
    }
    // Release: the rows are copied before the worker may overwrite them.
    slot->read.store(written, std::memory_order_release);
  }
  return out;
}

void Chain::adopt() {
  if (pending_.load(std::memory_order_relaxed) == nullptr) return;
  Install* install = pending_.exchange(nullptr, std::memory_order_acq_rel);
  for (Prepared& p : install->prepared) {
    if (p.slot == nullptr || p.duplicate) continue;
    Slot& s = *p.slot;
    if (p.newDelay) {
      s.latency = p.latency;
      s.delayL.swap(p.delayL);
      s.delayR.swap(p.delayR);
      s.delayIndex = 0;
    }
    if (p.newDry) {
      s.dryL.swap(p.dryL);
      s.dryR.swap(p.dryR);
    }
  }
  list_.swap(install->list);
  latency.store(install->latency);
  // Plug-ins end processing on the thread that processed them.
  stopAll(install->retired);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    adoptedInstall_ = install;
  }
  adopted_.notify_all();
}

void Chain::run() {
  // A chain that never drops renders as fast as it is fed: at real-time
  // priority it could starve the connection threads and the shell.
  const bool realtime = dropLate_ && (hooks_.scheduler || RealtimeThread::enabled());
  RealtimeThread rt(sampleRate, hooks_.scheduler ? *hooks_.scheduler : systemRealtimeScheduler(), realtime);
  Block block;
  bool turnEnded = false;  // the worker processed a block or went quiet since it last waited
  for (;;) {
    bool quiet = false;
    bool stopping = false;
    bool taken = false;
    uint64_t quietAnswer = 0;  // a quietNow request to answer
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      // The last block's storage goes back to push before the wait, so the
      // connection thread has it for its next message.
      if (block.data.capacity() != 0 && !spares_.keep(block.data)) {
        lock.unlock();
        std::vector<uint8_t>().swap(block.data);
        lock.lock();
      }
      if (turnEnded) endTurn(false);
      turnEnded = false;
      workerTurn_ = false;
      quiet = waitForWork(lock);
      workerTurn_ = true;
      stopping = stop_;
      if (quietAsked_ != quietDone_) {
        quiet = true;
        quietAnswer = quietAsked_;
      }
      if (!quiet && !stopping && !queue_.empty()) {
        if (dropLate_ && queue_.size() >= 2) {
          const double limit = latencyAtReset_ * 1000.0 / sampleRate + 1000.0;
          const double now = clock_();
          int32_t dropped = 0;
          while (queue_.size() > 1 && now - queue_.front().arrivalMs > limit) {
            queueBytes_ -= queue_.front().data.size();
            // Kept as a spare, or freed here, under the lock, on this rare path.
            if (!spares_.keep(queue_.front().data)) std::vector<uint8_t>().swap(queue_.front().data);
            queue_.pop_front();
            ++dropped;
          }
          if (dropped != 0) late_.fetch_add(dropped);
        }
        block = std::move(queue_.front());
        queue_.pop_front();
        queueBytes_ -= block.data.size();
        if (full_ && queueBytes_ <= hooks_.maxQueueBytes / 2) {
          full_ = false;
          hooks_.backPressure(false);
        }
        taken = true;
      }
    }
    // A block boundary: a list published meanwhile goes live before the block.
    adopt();
    if (stopping) {
      // The owner destroys the plug-ins on the main thread once this returns.
      stopAll(list_);
      answerQuiet(quietAnswer);
      return;
    }
    if (quiet) {
      // Quiet: the plug-ins stop processing here, on their audio thread.
      stopAll(list_);
      running_ = false;
      asleep_ = true;
      turnEnded = true;
      answerQuiet(quietAnswer);
      continue;
    }
    if (!taken) continue;
    rt.begin(frameBlockSize(block.data.data(), block.data.size()));
    processGuarded(block.data);
    rt.end();
    turnEnded = true;
  }
}

bool Chain::waitForWork(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!inlineTurn_ && workWaiting()) return false;
    if (inlineTurn_ || !awake_) {
      // No deadline to keep: the connection thread's turn ends with a notify
      // when it leaves the plug-ins processing.
      parked_ = true;
      wake_.wait(lock);
      parked_ = false;
      continue;
    }
    // The connection thread moves the deadline on with every block it
    // processes; only a deadline that passed unmoved means quiet.
    const auto deadline = quietAt_;
    // Work that came with the deadline comes first: quiet would stop the
    // plug-ins only for its block to start them again.
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && !inlineTurn_ && !workWaiting() &&
        std::chrono::steady_clock::now() >= quietAt_)
      return true;
  }
}

bool Chain::workWaiting() const {
  return stop_ || !queue_.empty() || pending_.load(std::memory_order_relaxed) != nullptr || quietAsked_ != quietDone_;
}

void Chain::endTurn(bool byConnection) {
  awake_ = running_;
  if (running_) quietAt_ = std::chrono::steady_clock::now() + kQuietTime;
  if (byConnection) inlineTurn_ = false;
}

void Chain::processGuarded(std::vector<uint8_t>& frame) {
  // A plug-in that throws, or memory running out on the way out (the output
  // callback queues a copy), loses this block only; the chain goes on. The
  // next block then breaks the position sequence and starts a new run, so
  // every plug-in is reset after the failure.
  try {
    process(frame);
  } catch (const std::exception& e) {
    blockFailed(e.what());
  } catch (...) {
    blockFailed("an exception that is not a std::exception");
  }
}

bool Chain::processOrPush(std::vector<uint8_t>&& frame) {
  if (!dropLate_) {
    push(std::move(frame));
    return false;
  }
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The worker has nothing to do and nothing waits for it: the block is
    // processed here, and the worker's wake-up is saved. Anything else (a
    // block queued, a list to adopt, a quiet to answer) is the worker's, in
    // order, so the block goes behind it.
    // A chain whose last block took longer than its duration falls behind:
    // its blocks then wait in the worker's queue, where the late rule drops
    // those too old to matter, rather than in the socket, where nothing does.
    mine = !workerTurn_ && !inlineTurn_ && !workWaiting() && !overran_.load(std::memory_order_relaxed);
    if (mine) inlineTurn_ = true;
  }
  if (!mine) {
    push(std::move(frame));
    return false;
  }
  blockCpuMs_ = 0.0;
  {
    DenormalsFlushed flushed;
    processGuarded(frame);
  }
  // Charged to the chain's load by process: the connection's network figure
  // leaves it out, so that the two add up to what the thread spent.
  addThreadAudioCpuMs(blockCpuMs_);
  // Its storage is left for the server's next read, as push leaves a spare.
  frame.clear();
  bool wakeWorker = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    endTurn(true);
    // The worker is woken only when it has work, or when it must start
    // keeping the quiet deadline the block just set.
    wakeWorker = workWaiting() || (parked_ && awake_);
  }
  if (wakeWorker) wake_.notify_one();
  return true;
}

void Chain::blockFailed(const char* what) {
  dropped_.fetch_add(1);
  if (what == nullptr || *what == '\0') what = "an exception without a description";
  if (std::strncmp(what, lastError_, sizeof lastError_ - 1) == 0) return;
  // A full ring keeps the old text, so this one is offered again next time.
  if (errors_.push(0, what)) std::snprintf(lastError_, sizeof lastError_, "%s", what);
}

void Chain::resetRun(const FrameHeader& header) {
  epoch_ = header.epoch;
  resetPosition_ = expectedPosition_ = header.position;
  latencyAtReset_ = latency.load();
  resets_.fetch_add(1);
  for (const std::shared_ptr<Slot>& slot : list_) {
    if (slot->plugin) slot->plugin->reset();
    std::fill(slot->delayL.begin(), slot->delayL.end(), 0.0f);
    std::fill(slot->delayR.begin(), slot->delayR.end(), 0.0f);
    slot->delayIndex = 0;
    slot->mix = -1.0f;
    slot->seamL = slot->seamR = 0.0f;
    slot->settle = 0.0f;
    if (Spectrum* spectrum = slot->spectrumPtr.load(std::memory_order_acquire)) spectrum->reset();
  }
}

void Chain::process(std::vector<uint8_t>& frame) {
  FrameHeader header;
  if (!parseInputFrame(frame.data(), frame.size(), header)) return;
  const double t0 = threadCpuMs();
  // Relaxed: a lone timestamp that nothing else is published with.
  lastBlockMs.store(clock_(), std::memory_order_relaxed);
  lastBlockFrames_.store(header.frames, std::memory_order_relaxed);
  const Transport transport = transportFor(header, sampleRate);
  // Plug-ins work on aligned planar buffers of ours, not on the message bytes.
  readFrameSamples(frame.data(), header, workL_.data(), workR_.data());
  if (asleep_) {
    // Started again before anything else of the block reaches them; slots
    // installed while the chain was quiet start here too.
    for (const std::shared_ptr<Slot>& slot : list_)
      if (slot->plugin) slot->plugin->startProcessing();
    asleep_ = false;
  }
  running_ = !list_.empty();
  if (header.epoch != epoch_ || header.position != expectedPosition_) resetRun(header);
  int32_t latencySum = 0;
  for (const std::shared_ptr<Slot>& slot : list_) processSlot(*slot, header, transport, latencySum);
  expectedPosition_ = wrapAdd(expectedPosition_, header.frames);
  blockCpuMs_ = threadCpuMs() - t0;
  const double blockMs = header.frames * 1000.0 / sampleRate;
  cpuMs_.fetch_add(blockCpuMs_);
  audioMs_.fetch_add(blockMs);
  overran_.store(blockCpuMs_ > blockMs, std::memory_order_relaxed);

  const int32_t swallowed = swallowedSamples(resetPosition_, latencyAtReset_, header.position);
  const size_t bytes = writeOutputFrame(frame.data(), header, latencyAtReset_, swallowed, workL_.data(), workR_.data());
  if (bytes == 0 || !output_) return;
  // Shrinking keeps the storage: the output frame costs no allocation.
  frame.resize(bytes);
  output_(frame);
}

void Chain::processSlot(Slot& slot, const FrameHeader& header, const Transport& transport, int32_t& latencySum) {
  const int frames = header.frames;
  // setSlots sizes every slot before it goes live; the worker never resizes
  // anything, so a slot without buffers (which cannot be installed) passes
  // the block through untouched.
  if (slot.dryL.size() < static_cast<size_t>(frames) || slot.dryR.size() < static_cast<size_t>(frames)) return;
  float* left = workL_.data();
  float* right = workR_.data();
  const bool bypass = slot.bypass.load(std::memory_order_relaxed);
  const bool meter = slot.meter.load(std::memory_order_relaxed);
  const float target = bypass ? 0.0f : 1.0f;
  if (slot.mix < 0.0f) slot.mix = target;

  delayDry(slot, left, right, frames);
  latencySum = wrapAdd(latencySum, slot.latency);

  float reduction = NAN;
  bool wet = slot.plugin && (slot.mix != 0.0f || !bypass);
  if (wet) {
    const double c0 = threadCpuMs();
    wet = slot.plugin->process(left, right, frames, transport);
    slot.cpuMs.fetch_add(threadCpuMs() - c0);
    // A plug-in the main thread is working on is not waited for: the block
    // passes this slot dry (latency-aligned, like a bypass) and is counted.
    if (!wet) {
      passedDry_.fetch_add(1, std::memory_order_relaxed);
      // Nothing wet exists for this block to fade out of, and waiting for one
      // would cost latency. Cross-fading from the last output sample, held,
      // would swap the signal for a constant while the fade lasts: a gap.
      // The block goes out dry at full level instead, with the step at its
      // start (the seam) added back and ramped away at the bypass fade's pace;
      // what is left of the step is a short ramp of constant offset, far less
      // audible than the click. The way back to wet is the bypass cross-fade
      // from dry: the plug-in's output after the gap need not join what went
      // out before it. While nothing wet has gone out since the last dry pass
      // (mix 0), the seam is what is left of its ramp, which goes on as it was.
      if (slot.mix != 0.0f) {
        slot.settleL = slot.seamL;
        slot.settleR = slot.seamR;
        slot.settle = 1.0f;
      }
      slot.mix = 0.0f;
    }
  }
  if (wet) {
    float value = 0.0f;
    if (meter && slot.plugin->gainReduction(value)) reduction = value;
    if (slot.mix != 1.0f || target != 1.0f) crossFade(slot, target, frames);
  } else {
    std::memcpy(left, slot.dryL.data(), sizeof(float) * frames);
    std::memcpy(right, slot.dryR.data(), sizeof(float) * frames);
  }
  // Whatever the next blocks do (wet, bypassed or refused again), the seam
  // still settling goes on ramping: dropping it would be a step of its own.
  if (slot.settle > 0.0f) settleSeam(slot, frames);
  // A plug-in's infinite or NaN output must not reach the dry pass that follows.
  slot.seamL = left[frames - 1] - slot.dryL[frames - 1];
  slot.seamR = right[frames - 1] - slot.dryR[frames - 1];
  if (!std::isfinite(slot.seamL)) slot.seamL = 0.0f;
  if (!std::isfinite(slot.seamR)) slot.seamR = 0.0f;
  if (meter) recordLevels(slot, header, latencySum, reduction);
}

void Chain::delayDry(Slot& slot, const float* left, const float* right, int frames) {
  const size_t lineSize = static_cast<size_t>(slot.latency) + 1;
  if (slot.latency == 0 || slot.delayL.size() != lineSize || slot.delayR.size() != lineSize) {
    std::memcpy(slot.dryL.data(), left, sizeof(float) * frames);
    std::memcpy(slot.dryR.data(), right, sizeof(float) * frames);
    return;
  }
  delayInto(left, slot.dryL.data(), slot.delayL.data(), slot.delayIndex, slot.latency, frames);
  delayInto(right, slot.dryR.data(), slot.delayR.data(), slot.delayIndex, slot.latency, frames);
  slot.delayIndex = (slot.delayIndex + frames) % static_cast<int64_t>(lineSize);
}

void Chain::crossFade(Slot& slot, float target, int frames) {
  float* left = workL_.data();
  float* right = workR_.data();
  const float* dryL = slot.dryL.data();
  const float* dryR = slot.dryR.data();
  float mix = slot.mix;
  for (int i = 0; i < frames; ++i) {
    if (target > mix)
      mix = mix + fadeStep_ < target ? mix + fadeStep_ : target;
    else if (target < mix)
      mix = mix - fadeStep_ > target ? mix - fadeStep_ : target;
    left[i] = dryL[i] + (left[i] - dryL[i]) * mix;
    right[i] = dryR[i] + (right[i] - dryR[i]) * mix;
  }
  slot.mix = mix;
}

void Chain::settleSeam(Slot& slot, int frames) {
  float* left = workL_.data();
  float* right = workR_.data();
  float share = slot.settle;
  for (int i = 0; i < frames && share > 0.0f; ++i) {
    share = share - fadeStep_ > 0.0f ? share - fadeStep_ : 0.0f;
    left[i] += slot.settleL * share;
    right[i] += slot.settleR * share;
  }
  slot.settle = share;
}

void Chain::recordLevels(Slot& slot, const FrameHeader& header, int32_t latencySum, float reduction) {
  const int frames = header.frames;
  const float* left = workL_.data();
  const float* right = workR_.data();
  LevelRow row;
  row.epoch = header.epoch;
  row.position = wrapSub(header.position, latencySum);
  row.frames = frames;
  row.peakIn = peakOf(slot.dryL.data(), slot.dryR.data(), frames);
  row.peakOut = peakOf(left, right, frames);
  row.reduction = reduction;
  if (slot.stereo.load(std::memory_order_relaxed)) row.correlation = correlationOf(left, right, frames);
  if (slot.spectrum.load(std::memory_order_relaxed)) {
    if (Spectrum* spectrum = slot.spectrumPtr.load(std::memory_order_acquire)) {
      spectrum->feed(slot.dryL.data(), slot.dryR.data(), left, right, frames, row.bandsIn.data(), row.bandsOut.data());
      row.hasSpectrum = true;
    }
  }
  const uint32_t written = slot.written.load(std::memory_order_relaxed);
  // Acquire: takeLevels has finished copying every row below `read`.
  const uint32_t read = slot.read.load(std::memory_order_acquire);
  if (written - read < kLevelRingRows) {
    slot.rows[written % kLevelRingRows] = row;
    slot.written.store(written + 1, std::memory_order_release);
  }
}

}  // namespace bridge
