#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "server/server_connection.h"

namespace bridge {

namespace {

constexpr int kAcceptPollMs = 300;
constexpr int kAcceptBackoffMs = 100;

}  // namespace

Server::Server(ServerHandlers handlers, const TlsIdentity* identity, ServerLimits limits)
    : handlers(std::move(handlers)), identity(identity), limits_(std::move(limits)) {}

Server::~Server() {
  stop();
  if (acceptWake_ >= 0) ::close(acceptWake_);
}

bool Server::start(int port) {
  if (listenSocket >= 0 || acceptThread.joinable()) return false;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (port < 0 || port > 65535 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return false;
  }
  if (acceptWake_ < 0) acceptWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listenSocket = s;
  port_ = ntohs(addr.sin_port);
  running = true;
  try {
    acceptThread = std::thread(&Server::acceptLoop, this);
  } catch (const std::exception&) {
    running = false;
    ::close(listenSocket);
    listenSocket = -1;
    return false;
  }
  return true;
}

void Server::stop() {
  if (!running.exchange(false)) return;
  if (acceptWake_ >= 0) {
    const uint64_t one = 1;
    (void)::write(acceptWake_, &one, sizeof one);
  }
  acceptThread.join();
  // A child started between fork and exec holds a copy of every descriptor,
  // the listener too, until its exec closes them; close alone would leave the
  // port listening (and taking connections) for that moment, even after the
  // program has exited. shutdown ends the listening itself, for every copy.
  ::shutdown(listenSocket, SHUT_RDWR);
  ::close(listenSocket);
  listenSocket = -1;

  std::vector<Worker> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& weak : connections)
      if (auto c = weak.lock()) static_cast<Conn&>(*c).abort();
    connections.clear();
    taken.swap(threads);
    finished_.clear();
  }
  for (auto& w : taken) w.thread.join();
}

size_t Server::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return threads.size();
}

void Server::acceptLoop() {
  while (running) {
    pollfd fds[2] = {{listenSocket, POLLIN, 0}, {acceptWake_, POLLIN, 0}};
    int n = ::poll(fds, acceptWake_ >= 0 ? 2 : 1, kAcceptPollMs);
    reapFinished();
    if (n <= 0 || !running || !(fds[0].revents & POLLIN)) continue;
    int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      // Out of descriptors or memory: the connection stays in the backlog and
      // the listener stays readable, so pause instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        ::poll(&fds[1], acceptWake_ >= 0 ? 1 : 0, kAcceptBackoffMs);
      continue;
    }
    accepted(s);
  }
}

void Server::accepted(int s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(s, port_, limits_);
  } catch (const std::exception& e) {
    reportFailure(0, "refused", e);
    ::close(s);
    return;
  }
  conn->id = nextId.fetch_add(1);

  std::lock_guard<std::mutex> lock(mutex);
  connections.erase(std::remove_if(connections.begin(), connections.end(), [](const auto& w) { return w.expired(); }),
                    connections.end());
  // Connections on their way out (ended, or pushed out below) no longer count.
  size_t live = 0, unopened = 0;
  std::shared_ptr<Conn> oldestUnopened;
  for (const auto& weak : connections) {
    auto c = std::static_pointer_cast<Conn>(weak.lock());
    if (!c || c->isDead()) continue;
    ++live;
    if (c->isOpen()) continue;
    ++unopened;
    if (!oldestUnopened) oldestUnopened = c;
  }
  if (live >= limits_.maxConnections) return;  // `conn` goes, closing the socket
  if (unopened >= limits_.maxUnopened && oldestUnopened) oldestUnopened->abort();
  try {
    connections.reserve(connections.size() + 1);
    threads.reserve(threads.size() + 1);
    std::function<void()> body = [this, conn] {
      conn->run(handlers, identity, limits_);
      // The user can only put this right with the set-up, and a refusing page
      // retries often: said once in a while, not for every attempt.
      if (conn->certificateRefused() && certificateRefusals_.pass())
        std::fprintf(stderr,
                     "krevlo-bridge: a browser refused this program's certificate; run the set-up to make browsers "
                     "trust it\n");
      try {
        std::lock_guard<std::mutex> done(mutex);
        finished_.push_back(conn->id);
      } catch (const std::exception& e) {
        // Not reaped early: stop joins it.
        reportFailure(conn->id, "left its thread to be joined by stop", e);
      }
    };
    std::thread t = limits_.startThread ? limits_.startThread(std::move(body)) : std::thread(std::move(body));
    connections.push_back(conn);
    threads.push_back(Worker{conn->id, std::move(t)});
  } catch (const std::exception& e) {
    // No thread for it: refuse this connection (closing its socket), keep serving.
    reportFailure(conn->id, "refused", e);
  }
}

void Server::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int32_t id : finished_) {
      auto it = std::find_if(threads.begin(), threads.end(), [id](const Worker& w) { return w.id == id; });
      if (it == threads.end()) continue;
      done.push_back(std::move(it->thread));
      threads.erase(it);
    }
    finished_.clear();
  }
  // Each has returned or is about to: joining takes no time.
  for (auto& t : done) t.join();
}

}  // namespace bridge
