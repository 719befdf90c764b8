#pragma once
// The view of one accepted WebSocket connection, and the server's handler set.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge {

// Threads: every operation may be called from any thread at any time, and none
// blocks. Sends queue the frame for the connection's own thread, except that on a
// clear connection with nothing queued or being written a text or binary frame
// is written by the caller at once, as far as the socket takes it without
// waiting (a non-blocking system call; the rest of a frame the socket took in
// part is handed to the connection thread). Whether the caller may write is
// decided by an atomic token that is tried, never waited for. Only the
// connection thread speaks TLS. `id` is set before the connection thread
// starts, `origin` and `tls` before onOpen; none changes after.
class Connection {
 public:
  virtual ~Connection() = default;

  int32_t id = 0;
  std::string origin;
  bool tls = false;

  // Not for a real-time thread: a frame that cannot be written at once is
  // queued in storage the caller allocates, under the queue's lock.
  virtual void sendText(const std::string& text) = 0;
  // Any number of chain workers may call this at once, per block: a frame of up
  // to 64 KiB takes no lock and allocates nothing once prepareOutput ran (it
  // is written at once, or copied into a bounded ring). One that finds the
  // ring full is dropped, counted and reported on stderr, never waited for.
  // Each caller's frames leave in the order it sent them, and whole.
  virtual void sendBinary(const std::vector<uint8_t>& bytes) = 0;
  // As sendBinary, for a sender that must lose nothing and may take a lock
  // and allocate (a render track's worker, which has no deadline): a frame
  // that finds the ring full is queued like a text frame instead of dropped.
  virtual void sendBinaryLossless(const std::vector<uint8_t>& bytes) { sendBinary(bytes); }
  // Not for a real-time thread. Readies the connection to carry audio: makes
  // on the first call the ring through which sendBinary queues without a lock
  // or an allocation, and makes as much of it resident as `liveTracks` live
  // tracks use, so that their first blocks do not fault pages in on a
  // real-time thread. Until the first call a binary frame that cannot be
  // written at once is queued like a text frame, so a peer that is never
  // trusted costs no ring: call it before any real-time thread sends. False
  // when the ring could not be made.
  virtual bool prepareOutput(size_t liveTracks) {
    (void)liveTracks;
    return true;
  }
  // Starts a normal close (status 1000) unless one is already under way.
  virtual void close() = 0;
  // Encoded frame bytes queued and not yet written.
  virtual uint64_t queued() = 0;
  // Flow control of what the peer sends. While holds outweigh releases, the
  // connection thread hands out no further message and reads nothing more from
  // the socket, so TCP slows the sender down; writing goes on. Every
  // holdInput(true) is matched by one holdInput(false), in either order.
  virtual void holdInput(bool held) { (void)held; }
};

// All five run on the connection's own thread with no server lock held; an empty
// one is skipped (an empty allowOrigin refuses every upgrade). onBinary may move
// the message out and leave another buffer in its place: the storage it leaves
// is offered for the connection's next message (FrameReader::recycle).
struct ServerHandlers {
  std::function<bool(const std::string& origin)> allowOrigin;
  std::function<void(std::shared_ptr<Connection>)> onOpen;
  std::function<void(std::shared_ptr<Connection>, std::string&&)> onText;
  std::function<void(std::shared_ptr<Connection>, std::vector<uint8_t>&&)> onBinary;
  std::function<void(std::shared_ptr<Connection>)> onClose;
};

}  // namespace bridge
