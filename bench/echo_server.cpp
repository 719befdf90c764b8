/*
 * Serves WebSocket echo on loopback with one blocking thread per connection. start binds a
 * system-chosen port and launches acceptLoop, which waits on the listening socket and an eventfd
 * and hands each accepted socket to its own serve thread. serve may raise its scheduling priority,
 * detects TLS by peeking at the first byte, completes the HTTP upgrade, and then writes each
 * client frame's unmasked payload straight back. sockets_ and threads_ are guarded by mutex_ and
 * shared by the accept thread, the serve threads and stop. stop wakes the accept loop, shuts down
 * the live sockets so blocked reads fail, and joins every thread.
 */
#include "echo_server.h"

#include <pthread.h>
#include <sched.h>

#include <arpa/inet.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "server/http_request.h"
#include "server/random.h"
#include "ws_peer.h"

namespace bridge::bench {

namespace {

// The byte stream of one connection, clear or TLS, blocking.
class Stream {
 public:
  // Holds only the socket at first; the TLS state starts empty and is set up only by startTls.
  explicit Stream(int socket) {
    net_.fd = socket;
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
  }
  // Frees the TLS state but leaves the descriptor open; serve closes it after removing it from
  // sockets_.
  ~Stream() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
  }

  // A blocking server handshake on the already accepted socket. It returns false on any setup or
  // handshake failure, after which serve drops the connection.
  bool startTls(const TlsIdentity& identity) {
    tls_ = true;
    if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      return false;
    mbedtls_ssl_conf_rng(&conf_, tlsRandom, &random());
    // Only read; the library's interface just isn't const.
    if (mbedtls_ssl_conf_own_cert(&conf_, const_cast<mbedtls_x509_crt*>(&identity.cert),
                                  const_cast<mbedtls_pk_context*>(&identity.key)) != 0 ||
        mbedtls_ssl_setup(&ssl_, &conf_) != 0)
      return false;
    // Blocking send and receive with no receive timeout, so the handshake waits as long as the
    // peer does.
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return mbedtls_ssl_handshake(&ssl_) == 0;
  }

  // tls_ tells readFully and writeFully whether to go through the TLS context or straight to the
  // socket.
  bool read(uint8_t* p, size_t n) { return readFully(tls_, ssl_, net_, p, n); }
  bool write(const uint8_t* p, size_t n) { return writeFully(tls_, ssl_, net_, p, n); }

 private:
  bool tls_ = false;
  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
};

constexpr uint8_t kClose = 0x8, kPing = 0x9, kPong = 0xA;
// A frame claiming more than 1 MiB ends the connection instead of growing the buffer.
constexpr uint64_t kLargestMessage = 1 << 20;

}  // namespace

EchoServer::EchoServer(const TlsIdentity* identity) : identity_(identity) {}

EchoServer::~EchoServer() { stop(); }

bool EchoServer::start() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 of the zeroed address lets the system choose; getsockname then reads the chosen
  // port back.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 64) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  port_ = ntohs(addr.sin_port);
  // stop writes to this to wake acceptLoop out of its unbounded poll.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  running_ = true;
  accept_ = std::thread(&EchoServer::acceptLoop, this);
  return true;
}

void EchoServer::stop() {
  // exchange lets the teardown run only once, so the destructor's call after an explicit stop only
  // closes what is still open.
  if (running_.exchange(false)) {
    const uint64_t one = 1;
    (void)::write(stopFd_, &one, sizeof one);
    // The accept thread is joined before threads_ is taken, so no serve thread can be added after
    // the swap.
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ends every blocking read; each thread closes its own socket.
      for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  if (listen_ >= 0) ::close(listen_);
  if (stopFd_ >= 0) ::close(stopFd_);
  // Resetting to -1 keeps a later call from closing the descriptors twice.
  listen_ = stopFd_ = -1;
}

void EchoServer::acceptLoop() {
  while (running_) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Wakes on the eventfd or a pending connection; a wake without a readable listener, or after
    // running_ is cleared, goes back to the loop test.
    if (::poll(fds, 2, -1) <= 0 || !running_ || !(fds[0].revents & POLLIN)) continue;
    int s = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket is registered under the lock before its thread starts, so stop's shutdown pass
    // always sees it.
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(s);
    threads_.emplace_back(&EchoServer::serve, this, s);
  }
}

void EchoServer::serve(int socket) {
  if (const int priority = priority_.load(); priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused: it serves as it is
  }
  {
    Stream stream(socket);
    uint8_t first = 0;
    // Peeked, not consumed, so the TLS handshake or the plain HTTP request still reads from its
    // first byte. A client whose first byte is 0x16 is taken as TLS and is refused when there is
    // no identity.
    const bool tls = ::recv(socket, &first, 1, MSG_PEEK) == 1 && first == 0x16;
    bool ok = !tls || (identity_ && stream.startTls(*identity_));

    // The upgrade: the request up to its blank line, answered with 101.
    std::string request;
    // Reads one byte at a time because Stream has no buffer, and a larger read could swallow the
    // start of the first frame after the blank line. Headers past 8192 bytes stop the loop.
    while (ok && request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      uint8_t b;
      ok = stream.read(&b, 1);
      request += static_cast<char>(b);
    }
    HttpRequest parsed;
    // The trailing blank line is cut off before parsing.
    ok = ok && parseRequest(std::string_view(request).substr(0, request.size() - 4), parsed);
    if (ok) {
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          websocketAccept(parsed.header("sec-websocket-key")) + "\r\n\r\n";
      ok = stream.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    }

    // Whole client frames in, the same payload back unmasked with the same
    // opcode (pong for ping), in one write from a buffer kept across messages.
    std::vector<uint8_t> out;
    while (ok) {
      uint8_t head[2];
      if (!stream.read(head, 2)) break;
      const uint8_t opcode = head[0] & 0x0f;
      // Lengths 126 and 127 mean a 2- or 8-byte big-endian length follows.
      uint64_t n = head[1] & 0x7f;
      if (n == 126 || n == 127) {
        uint8_t b[8];
        const size_t width = n == 126 ? 2 : 8;
        if (!stream.read(b, width)) break;
        n = 0;
        for (size_t i = 0; i < width; ++i) n = n << 8 | b[i];
      }
      uint8_t key[4] = {0, 0, 0, 0};
      if ((head[1] & 0x80) && !stream.read(key, 4)) break;
      if (n > kLargestMessage) break;
      // The reply header is sized by payload length. For example, 1024 bytes needs the 4-byte
      // form, with out[1] = 126, out[2] = 0x04 and out[3] = 0x00.
      const size_t header = n < 126 ? 2 : n < 65536 ? 4 : 10;
      // The buffer only grows, so once it is large enough a connection allocates nothing per
      // message.
      if (out.size() < header + n) out.resize(header + n);
      // The payload is read straight in behind the space kept for the reply header, so header and
      // payload leave in one write.
      uint8_t* payload = out.data() + header;
      if (!stream.read(payload, n)) break;
      // Unmasks in place, cycling through the 4-byte key.
      for (uint64_t i = 0; i < n; ++i) payload[i] ^= key[i % 4];
      // FIN is always set; a ping is answered with pong, and every other opcode is echoed as is.
      out[0] = static_cast<uint8_t>(0x80 | (opcode == kPing ? kPong : opcode));
      if (header == 2) {
        out[1] = static_cast<uint8_t>(n);
      } else if (header == 4) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(n >> 8);
        out[3] = static_cast<uint8_t>(n);
      } else {
        out[1] = 127;
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
      }
      // A close frame is echoed before the loop ends.
      if (!stream.write(out.data(), header + n) || opcode == kClose) break;
    }
  }
  // Erasing and closing under the same lock keeps stop from shutting down a descriptor number that
  // has already been closed and reused.
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
  ::close(socket);
}

}  // namespace bridge::bench
