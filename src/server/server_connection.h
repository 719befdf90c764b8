#pragma once
// One accepted socket of the Server: its TLS, its HTTP upgrade and its
// WebSocket frame loop. Internal to the server library.
#include <mbedtls/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/send_queue.h"
#include "server/server.h"
#include "server/tls_identity.h"

namespace bridge {

class RequestReader;

// What ended or refused a connection. A failed allocation stays quiet (telling
// of it could need memory too) and affects only that connection; anything else
// is written to stderr with the connection's id, so that no failure vanishes.
void reportFailure(int32_t connection, const char* what, const char* reason);
void reportFailure(int32_t connection, const char* what, const std::exception& e);
// Called inside a catch block: reports what it caught, whatever its type.
void reportCaught(int32_t connection, const char* what);

// One accepted socket. The connection thread (run) owns the TLS context and does
// all reading; the Connection operations may be called from any thread. They
// queue frames (SendQueue) and wake that thread, except that a text or binary
// frame on a clear connection whose queue is empty is written by the caller at
// once, without blocking (writeNow). sendBinary never takes a lock and never
// allocates for a frame that fits a slot of the queue's ring: it is what a
// chain's worker calls for every block. isOpen, isDead and abort may be called
// from any thread; certificateRefused on the connection thread once run has
// returned.
class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(int socket, int port, const ServerLimits& limits);
  ~Conn() override;

  void sendText(const std::string& text) override;
  void sendBinary(const std::vector<uint8_t>& bytes) override;
  void sendBinaryLossless(const std::vector<uint8_t>& bytes) override;
  void close() override;
  uint64_t queued() override { return out_.pendingBytes(); }
  bool prepareOutput(size_t liveTracks) override;
  void holdInput(bool held) override;

  bool isOpen() const { return open; }
  bool isDead() const { return dead; }
  // The handshake ended with the peer's alert that our certificate is not good.
  bool certificateRefused() const { return certificateRefused_; }

  // Server::stop: end at the next wake-up, writing nothing more.
  void abort();

  // Nothing thrown leaves here: whatever a handler throws, or an allocation
  // that fails, ends this connection only.
  void run(const ServerHandlers& handlers, const TlsIdentity* identity, const ServerLimits& limits);

 private:
  enum class Wait { Ready, TimedOut, Abort };
  // The frame loop's state between passes, defined beside the loop.
  enum class Phase;
  struct LoopState;

  static constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

  bool accepting(bool force) const { return open && !dead && (force || !closing); }
  // Reading stops too while the ring is half full, so that a track that never
  // drops (a render) slows its sender down before its output finds no room.
  bool inputHeld() const;

  // Wakes the connection thread to write. One eventfd write per batch: the flag
  // stays set until the connection thread, woken, looks at the queue again.
  void wakeWriter();

  // A text or binary frame. On a clear connection with nothing queued and
  // nothing being written, the caller's thread writes it at once: an audio block
  // leaves from the chain's worker with no copy, no allocation and no second
  // thread to wake. Otherwise a binary frame that fits goes into the ring
  // without a lock or an allocation (dropped and counted when the ring is
  // full), and anything else into the list, whose storage the caller
  // allocates. The connection thread alone speaks TLS.
  void sendData(uint8_t opcode, const uint8_t* payload, size_t size, bool lossless = false);

  // True when the frame went out, whole or with its rest handed to the
  // connection thread. False (nothing written) when the queue must keep the
  // order, another thread is writing, or the socket takes nothing now; the
  // frame is then queued as usual. Never waits: the writer token is only tried.
  bool writeNow(uint8_t opcode, const uint8_t* payload, size_t size);

  void enqueueFrame(std::vector<uint8_t>&& frame, bool force);

  // Waits for `events` on the socket, at most timeoutMs and never past
  // `deadline`. Abort when the deadline passed or the server is stopping.
  Wait waitSocket(short events, int timeoutMs, double deadline);

  static int bioSend(void* context, const unsigned char* buf, size_t size);
  static int bioRecv(void* context, unsigned char* buf, size_t size);

  // One write attempt: the count written, 0 when it would block, -1 on failure.
  long sendRaw(const uint8_t* data, size_t size);

  // One read attempt: the count read, 0 when nothing is there now, -1 when the
  // peer is gone or the stream failed.
  long receive(uint8_t* buf, size_t size);

  // The handshake (server_connection_handshake.cpp): TLS detection and set-up,
  // the HTTP request and its answer, before any frame.
  bool sendAll(const std::string& text);
  void sendHttpResponse(const std::string& response);
  bool setUpTls(const TlsIdentity& identity);

  // A browser that does not trust our authority says so with one of these
  // alerts and hangs up: during our handshake, or, when it checks the
  // certificate beside the handshake, right after it instead of a request.
  void noteAlert(int alert);

  bool handshake(const ServerLimits& limits, double deadline);
  bool readRequest(RequestReader& reader, const ServerLimits& limits, double deadline);

  // TLS detection, handshake, request and answer. True once the 101 reply is out.
  bool serveRequest(const ServerHandlers& handlers, const TlsIdentity* identity, const ServerLimits& limits);

  // The frame loop (server_connection.cpp), once the upgrade is out.

  // Output the peer has not taken holds its input back too; once the peer is
  // gone nothing is written, so only the handlers' holds still count.
  bool inputHeld(const LoopState& st) const;

  // Waits for the socket or a wake-up. False when the loop must end.
  bool awaitEvents(LoopState& st);

  // Reads while the unparsed bytes stay below the frame at their front plus one
  // read. A handler that holds input after a few small messages then leaves the
  // rest in the kernel, where TCP slows the sender, instead of in `received`.
  void readInput(LoopState& st);

  // Parses and hands out frames from the front of `received` until more bytes
  // are needed or input is held.
  void dispatch(LoopState& st, const ServerHandlers& handlers, const std::shared_ptr<Conn>& self);

  // Writes queued frames until the socket takes no more, with at most
  // kMaxWritesPerPass calls. The writer token is held from taking a frame until
  // the queue has nothing ready, so no other thread writes in between.
  void writeOutput(LoopState& st);

  // Output frames a full ring dropped, told at most once a second, and at the
  // end. Not while the peer is gone: nothing is written then anyway.
  void reportDrops(LoopState& st, bool last);

  // A close begun by any thread (or by the peer's close frame) bounds how long
  // the connection may go on.
  void followClose(LoopState& st);

  // One pass: wait, read, hand out, write. False when the loop must end.
  bool pass(LoopState& st, const ServerHandlers& handlers, const std::shared_ptr<Conn>& self);

  void frameLoop(const ServerHandlers& handlers);

  const int socket;
  const int port;
  const int wake_;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config sslConfig;
  std::string leftover;
  // What is to be written, and whose turn it is to write to the socket.
  SendQueue out_;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> dead{false};
  std::atomic<int> holds_{0};
  bool certificateRefused_ = false;  // the connection thread's, read after it ran
  const uint64_t maxPending_;
  const uint64_t readWhileQueuedBelow_;
  const int closeTimeoutMs_;
  const int idlePollMs_;
};

}  // namespace bridge
