// Binary audio frames: from a connection thread to its chain.
#include "bridge/bridge.h"
#include "bridge/chain_release.h"

#include <atomic>
#include <utility>

#include "engine/realtime_thread.h"

namespace bridge {

ChainReleaser::ChainReleaser(std::thread::id mainThread, std::function<void(std::function<void()>)> runOnMain)
    : mainThread_(mainThread), runOnMain_(std::move(runOnMain)) {}

ChainReleaser::~ChainReleaser() {
  // Only reached once every chain and posted drain is gone; nothing should be
  // queued, but a chain is never leaked.
  for (Chain* chain : queued_) delete chain;
}

void ChainReleaser::release(Chain* chain) {
  if (std::this_thread::get_id() == mainThread_) {
    delete chain;
    return;
  }
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = queued_.empty();
    queued_.push_back(chain);
  }
  // One drain job per batch; it holds the releaser, not the Bridge.
  if (first) runOnMain_([self = shared_from_this()] { self->drain(); });
}

void ChainReleaser::drain() {
  std::vector<Chain*> chains;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chains.swap(queued_);
  }
  for (Chain* chain : chains) delete chain;
}

namespace {
// Chains alive in the process, each with its worker thread.
std::atomic<size_t> liveChains{0};
}  // namespace

size_t Bridge::chainCount() { return liveChains.load(); }

std::shared_ptr<Chain> Bridge::makeChain(int stream, double sampleRate,
                                         Chain::Output output, bool dropLate,
                                         std::function<void(bool)> backPressure) {
  ChainHooks hooks;
  hooks.backPressure = std::move(backPressure);
  auto* chain = new Chain(stream, sampleRate, std::move(output), dropLate, std::move(hooks));
  liveChains.fetch_add(1);
  return std::shared_ptr<Chain>(chain, [releaser = chainReleaser](Chain* c) {
    releaser->release(c);
    liveChains.fetch_sub(1);
  });
}

RealtimeScheduler* Bridge::carrierScheduler() const {
  if (realtime != nullptr) return realtime;
  return RealtimeThread::enabled() ? &systemRealtimeScheduler() : nullptr;
}

RealtimeGuard& Bridge::carrierGuard() const {
  return realtimeGuard != nullptr ? *realtimeGuard : RealtimeGuard::system();
}

// Connection thread. The route lock is held for the pointer copy and, once per
// live spell, the raise, never while the chain queues the frame.
void Bridge::onBinary(const std::shared_ptr<Connection>& connection, std::vector<uint8_t>&& message) {
  if (message.size() < kFrameHeaderBytes) return;
  const int32_t stream = message[2] | message[3] << 8;
  std::shared_ptr<Chain> chain;
  bool alone = false;
  {
    std::lock_guard<std::mutex> lock(routeMutex);
    auto byConnection = routes.find(connection->id);
    if (byConnection == routes.end()) return;
    auto byStream = byConnection->second.streams.find(stream);
    if (byStream == byConnection->second.streams.end()) return;
    chain = byStream->second;
    alone = byConnection->second.streams.size() == 1;
    // Routes exist only for an authenticated session's tracks. A render has
    // no deadline, and a thread feeding one as fast as it can must not do so
    // at real-time priority.
    // Once per live spell. The direct way is one system call and RealtimeKit
    // is asked by the guard's thread, so nothing here waits; under the lock,
    // so that dropRoute's lowering can never come between the flag and the
    // raise.
    if (Routes& route = byConnection->second; !route.carrying && chain->live() && carrierScheduler() != nullptr) {
      route.carrying = true;
      raiseCarrier(*carrierScheduler(), carrierGuard(), route.carrier);
    }
  }
  // The chain leaves a spare buffer in `message` for the server's next read.
  // A session's only chain may process the block right here; the chains of a
  // session with several run side by side on their workers.
  if (alone)
    chain->processOrPush(std::move(message));
  else
    chain->push(std::move(message));
}

// Connection thread, as its connection ends.
void Bridge::stopCarrying(const Connection& connection) {
  bool carried = false;
  RealtimeGuard::Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(routeMutex);
    if (auto byConnection = routes.find(connection.id); byConnection != routes.end()) {
      carried = std::exchange(byConnection->second.carrying, false);
      ticket = std::exchange(byConnection->second.carrier, RealtimeGuard::Ticket{});
    }
  }
  if (carried)
    lowerCarrier(*carrierScheduler(), carrierGuard(), ticket);
  else if (ticket.valid())
    carrierGuard().leave(ticket);
}

void Bridge::dropRoute(int32_t connectionId, int32_t stream) {
  std::lock_guard<std::mutex> lock(routeMutex);
  auto byConnection = routes.find(connectionId);
  if (byConnection == routes.end()) return;
  Routes& route = byConnection->second;
  route.streams.erase(stream);
  if (!route.carrying) return;
  for (const auto& [number, chain] : route.streams)
    if (chain->live()) return;
  route.carrying = false;
  carrierGuard().lower(route.carrier);
}

}  // namespace bridge
