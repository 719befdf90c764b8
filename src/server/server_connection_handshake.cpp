/*
 * Takes an accepted socket from its first byte to the WebSocket upgrade. serveRequest peeks at one
 * byte to choose TLS or clear text, then sets up mbedTLS and drives its handshake, reads the HTTP
 * request through a RequestReader, and then either sends a plain answer and shuts the write side
 * or keeps the bytes past the headers in leftover and sends the upgrade reply. One deadline bounds
 * all of it, and every wait goes through waitSocket, which also ends early on abort. A certificate
 * alert from the peer is recorded in certificateRefused_ for reading once run has returned.
 */
#include "server/server_connection.h"

#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/http_request.h"
#include "server/mbedtls_compat.h"
#include "server/random.h"
#include "util/clock.h"

namespace bridge {

namespace {

constexpr size_t kRequestReadSize = 2048;
constexpr int kHandshakeSteps = 1000;
constexpr int kHandshakeWriteWaitMs = 1000;
// With kWritableWaitMs, a peer that takes nothing keeps sendAll waiting for roughly 1000 × 10 ms,
// about 10 s, before it gives up.
constexpr int kSendAllCalls = 1000;
constexpr int kWritableWaitMs = 10;

const char* kAlpn[] = {"http/1.1", nullptr};

}  // namespace

bool Conn::sendAll(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t done = 0;
  for (int calls = 0; done < text.size() && calls < kSendAllCalls; ++calls) {
    long n = sendRaw(p + done, text.size() - done);
    if (n < 0) return false;
    if (n == 0) {
      // A timed-out wait just retries, so only the call budget or an abort ends a stalled write.
      if (waitSocket(POLLOUT, kWritableWaitMs, kNoDeadline) == Wait::Abort) return false;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // False when the call budget ran out with bytes still unwritten.
  return done == text.size();
}

void Conn::sendHttpResponse(const std::string& response) {
  (void)sendAll(response);
  // The close_notify tells a TLS peer the answer ended on purpose; shutting only the write side
  // sends the end of stream while reading stays possible.
  if (tls) (void)mbedtls_ssl_close_notify(&ssl);
  ::shutdown(socket, SHUT_WR);
}

bool Conn::setUpTls(const TlsIdentity& identity) {
  if (mbedtls_ssl_config_defaults(&sslConfig, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  mbedtls_ssl_conf_rng(&sslConfig, tlsRandom, &random());
  tlscompat::limitServerProtocol(&sslConfig);
  // The library only reads the identity; its interface just isn't const.
  if (mbedtls_ssl_conf_own_cert(&sslConfig, const_cast<mbedtls_x509_crt*>(&identity.cert),
                                const_cast<mbedtls_pk_context*>(&identity.key)) != 0)
    return false;
  // Only http/1.1 is offered, so a peer that insists on another protocol fails the handshake.
  if (mbedtls_ssl_conf_alpn_protocols(&sslConfig, kAlpn) != 0) return false;
  if (mbedtls_ssl_setup(&ssl, &sslConfig) != 0) return false;
  // The callbacks receive this Conn; no timed receive callback is given, so all waiting stays in
  // waitSocket.
  mbedtls_ssl_set_bio(&ssl, this, bioSend, bioRecv, nullptr);
  return true;
}

void Conn::noteAlert(int alert) {
  if (alert == MBEDTLS_SSL_ALERT_MSG_BAD_CERT || alert == MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA)
    certificateRefused_ = true;
}

bool Conn::handshake(const ServerLimits& limits, double deadline) {
  for (int step = 0; step < kHandshakeSteps; ++step) {
    int rc = mbedtls_ssl_handshake(&ssl);
    if (rc == 0) return true;
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
      // A read that times out ends the handshake, but a write wait that times out only retries,
      // since then the socket is merely full.
      if (waitSocket(POLLIN, limits.idleTimeoutMs, deadline) != Wait::Ready) return false;
    } else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (waitSocket(POLLOUT, kHandshakeWriteWaitMs, deadline) == Wait::Abort) return false;
    } else {
      // Its checks may also end while we are still writing (the certificate
      // is checked beside the handshake, and the alert comes encrypted): our
      // write to the closed socket fails, and the alert waits behind it.
      if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE)
        noteAlert(tlscompat::receivedAlert(&ssl));
      else if (rc == MBEDTLS_ERR_NET_SEND_FAILED || rc == MBEDTLS_ERR_NET_CONN_RESET)
        noteAlert(tlscompat::readAlertLeftBehind(&ssl));
      return false;
    }
  }
  return true;  // the first read carries the handshake on
}

bool Conn::readRequest(RequestReader& reader, const ServerLimits& limits, double deadline) {
  uint8_t buf[kRequestReadSize];
  while (reader.state() == RequestReader::State::NeedMore) {
    // Checked on every round, so a peer that trickles a byte at a time still hits the deadline.
    if (dead || nowMs() >= deadline) return false;
    long n = receive(buf, sizeof buf);
    if (n > 0) {
      reader.feed(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    } else if (n < 0 || waitSocket(POLLIN, limits.idleTimeoutMs, deadline) != Wait::Ready) {
      return false;
    }
  }
  // The loop also ends on any state other than NeedMore, and only Complete counts as success.
  return reader.state() == RequestReader::State::Complete;
}

bool Conn::serveRequest(const ServerHandlers& handlers, const TlsIdentity* identity, const ServerLimits& limits) {
  // One deadline for everything before the upgrade: a peer that trickles bytes
  // cannot keep this thread (and Server::stop) waiting for long.
  const double deadline = nowMs() + limits.requestDeadlineMs;
  if (waitSocket(POLLIN, limits.idleTimeoutMs, deadline) != Wait::Ready) return false;
  uint8_t first = 0;
  // Peeked, so the byte stays in the socket for the TLS layer or the request reader.
  if (::recv(socket, &first, 1, MSG_PEEK) != 1) return false;
  tls = first == 0x16;  // TLS handshake record
  // A TLS peer is refused when no identity was given.
  if (tls && (!identity || !setUpTls(*identity) || !handshake(limits, deadline))) return false;

  RequestReader reader;
  if (!readRequest(reader, limits, deadline)) return false;
  HttpRequest request;
  if (!parseRequest(reader.headerBlock(), request)) return false;
  RequestAnswer answer = answerRequest(request, port, tls, handlers.allowOrigin);
  origin = answer.origin;
  if (!answer.upgrade) {
    sendHttpResponse(answer.response);
    return false;
  }
  // Bytes that arrived after the request headers belong to the first frames, so the frame loop
  // must start from them.
  leftover = reader.leftover();
  return sendAll(answer.response);
}

}  // namespace bridge
