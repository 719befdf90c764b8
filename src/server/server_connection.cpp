#include "server/server_connection.h"

#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>

#include "server/mbedtls_compat.h"
#include "server/receive_buffer.h"
#include "server/websocket_frame.h"
#include "util/clock.h"

namespace bridge {

namespace {

constexpr size_t kFrameReadSize = 65536;
// Reading stops for a pass after this much, so a fast sender cannot starve the
// writes or grow the receive buffer without bound.
constexpr size_t kMaxReadPerPass = 1 << 20;
constexpr int kMaxWritesPerPass = 4096;
constexpr int kPollWithoutWakeMs = 20;
// Ring slots made resident for a connection that carries audio: its text
// replies and a block or two per live track may wait for the connection thread
// at once. Past these, a slot's pages come in when a sender first uses it.
constexpr size_t kResidentSlots = 2;
constexpr size_t kResidentSlotsPerTrack = 2;
// Output frames dropped on a full queue are reported at most this often.
constexpr double kDropReportMs = 1000;
// A receive buffer that grew past this for one large message is given back
// once the message has been handed out.
constexpr size_t kKeptReceiveCapacity = 2 * kMaxReadPerPass;

// An eventfd ends the connection thread's poll from any other thread. It costs
// one write per wake-up and keeps no backlog: any number of wakes before the
// thread looks are taken by one read. -1 when none could be made: the thread
// then polls in short slices.
int makeWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void sendWake(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drainWake(int fd) {
  uint64_t count;
  (void)!::read(fd, &count, sizeof count);
}

// A handler may throw anything at all; what is not a std::exception has no
// description to give.
constexpr char kNotStdException[] = "an exception that is not a std::exception";

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

void reportFailure(int32_t connection, const char* what, const char* reason) {
  std::fprintf(stderr, "Krevlo Bridge: connection %d: %s: %s\n", static_cast<int>(connection), what, reason);
}

void reportFailure(int32_t connection, const char* what, const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return;
  reportFailure(connection, what, e.what());
}

void reportCaught(int32_t connection, const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    reportFailure(connection, what, e);
  } catch (...) {
    reportFailure(connection, what, kNotStdException);
  }
}

Conn::Conn(int socket, int port, const ServerLimits& limits)
    : socket(socket),
      port(port),
      wake_(makeWake()),
      maxPending_(limits.maxPendingBytes),
      readWhileQueuedBelow_(limits.readWhileQueuedBelow),
      closeTimeoutMs_(limits.closeTimeoutMs),
      idlePollMs_(std::max(1, limits.idlePollMs)) {
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&sslConfig);
}

Conn::~Conn() {
  // The context refers to its configuration: it goes first.
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&sslConfig);
  ::close(socket);
  if (wake_ >= 0) ::close(wake_);
}

void Conn::sendText(const std::string& text) {
  sendData(kWsText, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Conn::sendBinary(const std::vector<uint8_t>& bytes) { sendData(kWsBinary, bytes.data(), bytes.size()); }

void Conn::sendBinaryLossless(const std::vector<uint8_t>& bytes) {
  sendData(kWsBinary, bytes.data(), bytes.size(), true);
}

void Conn::close() {
  if (closing.exchange(true)) return;
  static const uint8_t kNormal[] = {0x03, 0xE8};  // status 1000
  enqueueFrame(encodeFrame(kWsClose, kNormal, sizeof kNormal), true);
}

bool Conn::prepareOutput(size_t liveTracks) {
  return out_.makeRing(kResidentSlots + kResidentSlotsPerTrack * liveTracks);
}

void Conn::holdInput(bool held) {
  if (held) {
    holds_.fetch_add(1);
  } else if (holds_.fetch_sub(1) == 1) {
    sendWake(wake_);
  }
}

void Conn::abort() {
  closing = true;
  dead = true;
  sendWake(wake_);
}

void Conn::run(const ServerHandlers& handlers, const TlsIdentity* identity, const ServerLimits& limits) {
  try {
    if (!serveRequest(handlers, identity, limits)) return;
  } catch (...) {
    reportCaught(id, "ended while reading its request");
    return;
  }
  open = true;
  try {
    if (handlers.onOpen) handlers.onOpen(shared_from_this());
  } catch (...) {
    reportCaught(id, "ended in onOpen");
    dead = true;
  }
  frameLoop(handlers);
}

bool Conn::inputHeld() const {
  return holds_.load() > 0 || out_.pendingBytes() > readWhileQueuedBelow_ || out_.ringHalfFull();
}

void Conn::wakeWriter() {
  if (!wakePending_.exchange(true)) sendWake(wake_);
}

void Conn::sendData(uint8_t opcode, const uint8_t* payload, size_t size, bool lossless) {
  if (!accepting(false)) return;
  if (!tls && writeNow(opcode, payload, size)) return;
  if (opcode == kWsBinary) {
    switch (out_.put(opcode, payload, size, !lossless)) {
      case SendQueue::Put::Queued:
        wakeWriter();
        return;
      case SendQueue::Put::Full:
        // A lossless sender queues it below instead.
        if (lossless) break;
        // Counted by the queue; the connection thread reports it.
        wakeWriter();
        return;
      case SendQueue::Put::TooLarge:
      // Only before prepareOutput, when no real-time thread sends yet.
      case SendQueue::Put::NoRing:
        break;
      case SendQueue::Put::Closed:
        // Our close frame was queued after the check above: nothing follows it.
        return;
    }
  }
  // Encoded into the storage of a frame already written, when one is spare.
  std::vector<uint8_t> frame;
  out_.takeSpare(frame);
  encodeFrame(opcode, payload, size, frame);
  enqueueFrame(std::move(frame), false);
}

bool Conn::writeNow(uint8_t opcode, const uint8_t* payload, size_t size) {
  uint8_t header[kMaxServerFrameHeader];
  const size_t headerSize = encodeFrameHeader(opcode, size, header);
  const size_t total = headerSize + size;
  // A rest that could not be handed off without allocating is not risked.
  if (total > out_.slotBytes() || !out_.tryAcquireWriter()) return false;
  if (!out_.idle() || !accepting(false)) {
    if (out_.releaseWriter()) wakeWriter();
    return false;
  }
  iovec parts[2] = {{header, headerSize}, {const_cast<uint8_t*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size != 0 ? 2 : 1;
  // Never blocks: a full socket leaves the rest to the connection thread.
  const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent <= 0 || static_cast<size_t>(sent) == total) {
    if (out_.releaseWriter()) wakeWriter();
    return sent > 0;
  }
  // The rest of this frame must be the very next bytes on the socket: the
  // connection thread takes it, and the token with it, before anything else.
  out_.handOff(header, headerSize, payload, size, static_cast<size_t>(sent));
  wakeWriter();
  return true;
}

void Conn::enqueueFrame(std::vector<uint8_t>&& frame, bool force) {
  if (!accepting(force)) return;
  const bool close = !frame.empty() && (frame[0] & 0x0F) == kWsClose;
  const uint64_t pending = out_.pushOwned(std::move(frame), close);
  // A peer that stops reading must not grow our memory without bound.
  if (pending > maxPending_) dead = true;
  wakeWriter();
}

Conn::Wait Conn::waitSocket(short events, int timeoutMs, double deadline) {
  const double end = std::min(nowMs() + timeoutMs, deadline);
  for (;;) {
    if (dead) return Wait::Abort;
    const double left = end - nowMs();
    if (left <= 0) return nowMs() >= deadline ? Wait::Abort : Wait::TimedOut;
    int slice = static_cast<int>(std::ceil(left));
    if (wake_ < 0) slice = std::min(slice, kPollWithoutWakeMs);
    pollfd fds[2] = {{socket, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Abort;
    }
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) drainWake(wake_);
    if (dead) return Wait::Abort;
    // Errors and hang-ups count as ready: the next call reports them.
    if (fds[0].revents) return Wait::Ready;
  }
}

int Conn::bioSend(void* context, const unsigned char* buf, size_t size) {
  auto* c = static_cast<Conn*>(context);
  ssize_t n = ::send(c->socket, buf, size, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  return wouldBlock(errno) ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int Conn::bioRecv(void* context, unsigned char* buf, size_t size) {
  auto* c = static_cast<Conn*>(context);
  ssize_t n = ::recv(c->socket, buf, size, 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return MBEDTLS_ERR_NET_CONN_RESET;
  return wouldBlock(errno) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

long Conn::sendRaw(const uint8_t* data, size_t size) {
  if (tls) {
    int rc = mbedtls_ssl_write(&ssl, data, size);
    if (rc >= 0) return rc;
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
  if (n >= 0) return n;
  return wouldBlock(errno) ? 0 : -1;
}

long Conn::receive(uint8_t* buf, size_t size) {
  if (tls) {
    int rc = mbedtls_ssl_read(&ssl, buf, size);
    if (rc > 0) return rc;
    if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) noteAlert(tlscompat::receivedAlert(&ssl));
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = ::recv(socket, buf, size, 0);
  if (n > 0) return n;
  return n < 0 && wouldBlock(errno) ? 0 : -1;
}

// What the frame loop knows between passes. Only the connection thread touches it.
enum class Conn::Phase {
  Open,      // reading, dispatching and writing
  Closing,   // a close began: writing until the close frame is out, within closeTimeoutMs_
  PeerGone,  // the peer hung up or its stream ended: what it sent is still handed
             // out, nothing more is written
};
struct Conn::LoopState {
  Phase phase = Phase::Open;
  double closeDeadline = kNoDeadline;  // set when a close begins
  ReceiveBuffer received;              // read and not yet parsed
  FrameReader reader;
  // Complete frames may wait in `received`, in the TLS layer or in the socket
  // past this pass's read limit: the next pass handles them without waiting.
  bool inputWaiting = false;
  bool streamEnded = false;       // the last read found the end of the stream or a failure
  bool writer = false;      // holds the queue's writer token
  bool hasCurrent = false;  // a frame taken from the queue is being written
  SendQueue::Frame current;
  size_t written = 0;
  bool closeTaken = false;  // a close frame was taken from the queue
  uint64_t droppedReported = 0;
  double dropReportedMs = -kDropReportMs;
};

bool Conn::inputHeld(const LoopState& st) const {
  return st.phase == Phase::PeerGone ? holds_.load() > 0 : inputHeld();
}

bool Conn::awaitEvents(LoopState& st) {
  const bool held = inputHeld(st);
  const bool peerGone = st.phase == Phase::PeerGone;
  // Frames queued while another thread holds the token are not polled for:
  // that thread wakes this one when it lets go. Nor are frames behind a ring
  // slot whose sender is still filling it: the sender wakes this one once it
  // has, and polling for room meanwhile would return at once, pass after pass.
  const bool writing = !peerGone && (st.hasCurrent || st.writer || out_.writable());
  // While held, the socket is not polled for input: its receive buffer fills
  // and the peer's sending stalls. Once the peer is gone the socket reports its
  // hang-up at every poll, so only wake-ups are waited for.
  const short events = static_cast<short>((held ? 0 : POLLIN) | (writing ? POLLOUT : 0));
  pollfd fds[2] = {{peerGone ? -1 : socket, events, 0}, {wake_, POLLIN, 0}};
  int timeout = st.inputWaiting && !held ? 0 : wake_ >= 0 ? idlePollMs_ : kPollWithoutWakeMs;
  // A close that is not done by its deadline ends the connection on time.
  if (st.closeDeadline != kNoDeadline)
    timeout = std::min(timeout, std::max(0, static_cast<int>(std::ceil(st.closeDeadline - nowMs()))));
  const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
  if (ready < 0) return errno == EINTR;
  // The wake-up is drained first and the flag cleared after it, before the
  // queue is looked at: a frame queued from here on wakes the next poll, and
  // no drain can eat a wake-up whose sender found the flag clear.
  if (ready > 0 && wake_ >= 0 && (fds[1].revents & POLLIN)) drainWake(wake_);
  wakePending_.store(false);
  if (ready == 0) return true;
  if (fds[0].revents & POLLNVAL) return false;
  // What the peer sent before it went away is still in the socket: it is read
  // and handed out before the loop ends.
  if (fds[0].revents & (POLLERR | POLLHUP)) st.phase = Phase::PeerGone;
  return true;
}

void Conn::readInput(LoopState& st) {
  if (st.streamEnded || inputHeld(st)) return;
  for (size_t got = 0; !dead;) {
    if (got >= kMaxReadPerPass ||
        st.received.size() >= frameSpan(st.received.data(), st.received.size()) + kFrameReadSize) {
      st.inputWaiting = true;
      return;
    }
    // Read straight into the unparsed bytes, which the frame reader then
    // unmasks into the message: no copy in between.
    const long n = receive(st.received.tail(kFrameReadSize), kFrameReadSize);
    if (n < 0) {
      st.streamEnded = true;
      st.phase = Phase::PeerGone;
    }
    if (n <= 0) return;
    st.received.commit(static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
}

void Conn::dispatch(LoopState& st, const ServerHandlers& handlers, const std::shared_ptr<Conn>& self) {
  size_t pos = 0;
  while (!dead) {
    // A hold placed by a handler takes effect before the next message; what is
    // left is handed out as soon as the hold lifts.
    if (inputHeld(st)) {
      if (pos < st.received.size()) st.inputWaiting = true;
      break;
    }
    FrameEvent ev = st.reader.next(st.received.data() + pos, st.received.size() - pos);
    if (ev.kind == FrameEvent::kNeedMore) break;
    pos += ev.consumed;
    switch (ev.kind) {
      case FrameEvent::kInvalid:
        dead = true;
        break;
      case FrameEvent::kPing:
        enqueueFrame(encodeFrame(kWsPong, ev.payload, ev.payloadSize), false);
        break;
      case FrameEvent::kClose:
        // One close frame per connection: none when ours is already queued.
        if (!closing.exchange(true))
          enqueueFrame(encodeFrame(kWsClose, ev.payload, closeEchoSize(ev.payloadSize)), true);
        break;
      case FrameEvent::kText:
        if (handlers.onText) handlers.onText(self, std::string(ev.message.begin(), ev.message.end()));
        st.reader.recycle(std::move(ev.message));
        break;
      case FrameEvent::kBinary:
        // A handler that keeps the message may leave a spare buffer in its
        // place (Chain::push does); either way the storage left is reused.
        if (handlers.onBinary) handlers.onBinary(self, std::move(ev.message));
        st.reader.recycle(std::move(ev.message));
        break;
      default:
        break;
    }
  }
  st.received.consume(pos);
  st.received.trim(kKeptReceiveCapacity);
}

void Conn::writeOutput(LoopState& st) {
  bool retried = false;
  for (int calls = 0; !dead && calls < kMaxWritesPerPass; ++calls) {
    if (!st.hasCurrent) {
      // Another thread writing now wakes this one if it leaves frames behind.
      if (!st.writer && !(st.writer = out_.beginWriting())) break;
      if (!out_.next(st.current)) {
        st.writer = false;
        // Frames queued while the token was held are taken at once, once; a
        // sender still copying one wakes this thread when it is done.
        if (out_.releaseWriter() && !retried) {
          retried = true;
          continue;
        }
        break;
      }
      st.hasCurrent = true;
      st.written = 0;
      if (st.current.close) st.closeTaken = true;
    }
    const long n = sendRaw(st.current.data + st.written, st.current.size - st.written);
    if (n < 0) dead = true;
    if (n <= 0) break;
    st.written += static_cast<size_t>(n);
    out_.wrote(static_cast<size_t>(n));
    if (st.written == st.current.size) {
      out_.done();
      st.hasCurrent = false;
    }
  }
}

void Conn::reportDrops(LoopState& st, bool last) {
  const uint64_t dropped = out_.dropped();
  if (dropped == st.droppedReported || st.phase == Phase::PeerGone) return;
  const double now = nowMs();
  if (!last && now - st.dropReportedMs < kDropReportMs) return;
  char count[48];
  std::snprintf(count, sizeof count, "%llu output frames dropped",
                static_cast<unsigned long long>(dropped - st.droppedReported));
  reportFailure(id, count, "the queue to the page was full");
  st.droppedReported = dropped;
  st.dropReportedMs = now;
}

void Conn::followClose(LoopState& st) {
  if (!closing || st.closeDeadline != kNoDeadline) return;
  st.closeDeadline = nowMs() + closeTimeoutMs_;
  if (st.phase == Phase::Open) st.phase = Phase::Closing;
}

bool Conn::pass(LoopState& st, const ServerHandlers& handlers, const std::shared_ptr<Conn>& self) {
  followClose(st);
  if (nowMs() >= st.closeDeadline) return false;
  if (!awaitEvents(st)) return false;
  st.inputWaiting = false;
  readInput(st);
  if (!dead) dispatch(st, handlers, self);
  if (dead) return false;
  if (st.phase == Phase::PeerGone) {
    // Everything the peer sent has been handed out: nothing is left to do.
    return !(st.streamEnded && !st.inputWaiting);
  }
  writeOutput(st);
  reportDrops(st, false);
  followClose(st);
  // The close frame is the last thing written: once it is out, the pass ends.
  return !dead && !(st.phase == Phase::Closing && st.closeTaken && !st.hasCurrent);
}

void Conn::frameLoop(const ServerHandlers& handlers) {
  std::shared_ptr<Conn> self = shared_from_this();
  LoopState st;
  // Audio blocks a handler processed on this thread count as the chain's.
  const auto networkCpuMs = [] { return threadCpuMs() - threadAudioCpuMs(); };
  double cpu = networkCpuMs();
  try {
    st.received.assign(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size());
    std::string().swap(leftover);
    // Bytes that came with the request are handled before any wait.
    st.inputWaiting = !st.received.empty();
    while (!dead) {
      const double cpuNow = networkCpuMs();
      addNetCpuMs(cpuNow - cpu);
      cpu = cpuNow;
      if (!pass(st, handlers, self)) break;
    }
  } catch (...) {
    // Out of memory for this connection's buffers or messages: it ends, the
    // process goes on. Anything else a handler threw is reported as well.
    reportCaught(id, "ended");
  }
  dead = true;
  reportDrops(st, true);

  if (tls) (void)mbedtls_ssl_close_notify(&ssl);
  ::shutdown(socket, SHUT_RDWR);
  st.received.release();
  addNetCpuMs(networkCpuMs() - cpu);
  self.reset();
  open = false;
  try {
    if (handlers.onClose) handlers.onClose(shared_from_this());
  } catch (...) {
    reportCaught(id, "failed in onClose");
  }
}

}  // namespace bridge
