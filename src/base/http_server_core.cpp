/*
 * Serves each accepted connection on a thread of its own and owns its socket, while httplib parses
 * and answers the requests. The accept loop hands a connection to the task queue, which blocks it
 * while 512 are active; process_and_close_socket then registers the socket, serves its requests in
 * turn and closes it. Shutdown reaches these threads through the stopping flag, an eventfd that
 * wakes idle polls and the set of open sockets; mu_ guards the flags and the set. Waiting for the
 * threads is a separate step after beginShutdown.
 */
#include "base/http_server_core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fenno {

namespace {

constexpr int kServerReadTimeoutMs = 5000;
constexpr int kServerWriteTimeoutMs = 5000;
constexpr int kServerIdleTimeoutMs = 5000;
constexpr int kServerMaxRequestsPerConnection = 100;
constexpr std::size_t kServerMaxConnections = 512;
// After answering without reading the whole request, we keep reading (and
// dropping) for a moment before closing, so the peer sees our answer
// rather than a reset.
constexpr int kServerLingerMs = 500;

// Set by a handler and read once process_request returns on the same thread, so it needs no lock
// and can't affect another connection.
thread_local bool tlsCloseAfterRequest = false;

int pollServerSocket(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// On failure `ip` and `port` keep the values the caller gave them. The numeric flags avoid name
// lookups, which could block.
void serverSocketAddress(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// A buffered socket stream with per-operation time limits; httplib reads
// request lines a byte at a time, so the buffer matters.
class SocketConnStream : public httplib::Stream {
 public:
  explicit SocketConnStream(int sock) : sock_(sock) {}

  // Bytes already taken from the kernel don't show up in poll(), so callers must check here before
  // they wait on the socket.
  bool hasBuffered() const { return off_ < len_; }

  bool is_readable() const override {
    return hasBuffered() || pollServerSocket(sock_, POLLIN, kServerReadTimeoutMs) > 0;
  }
  bool is_writable() const override { return pollServerSocket(sock_, POLLOUT, kServerWriteTimeoutMs) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (hasBuffered()) return takeBuffered(ptr, size);
    if (pollServerSocket(sock_, POLLIN, kServerReadTimeoutMs) <= 0) return -1;
    // A large read skips the buffer. Order is kept because the buffer is known to be empty at this
    // point.
    if (size >= sizeof buf_) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return takeBuffered(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Waits for room first, so a peer that stops reading fails the write after 5 s. send() may
    // take only part of `size`; the count goes back to the caller. MSG_NOSIGNAL turns a broken
    // connection into an error instead of SIGPIPE.
    if (pollServerSocket(sock_, POLLOUT, kServerWriteTimeoutMs) <= 0) return -1;
    while (true) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    serverSocketAddress(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    serverSocketAddress(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t takeBuffered(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t recvSome(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int sock_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// httplib asks for a fresh queue on each listen and deletes it afterwards;
// the threads belong to the core, which outlives them. The accept loop's
// end does not wait for them: serve() returns as soon as we stop accepting,
// and shutdown() or the destructor wait for the connections.
class CoreTaskQueue : public httplib::TaskQueue {
 public:
  explicit CoreTaskQueue(ConnectionThreads& threads) : threads_(threads) {}
  void enqueue(std::function<void()> fn) override { threads_.run(std::move(fn)); }
  void shutdown() override {}

 private:
  ConnectionThreads& threads_;
};

// Ends our sending side first, so the peer sees the end of the answer, then discards input. The
// end time is fixed up front: a peer that keeps sending can't stretch the wait beyond the limit.
void lingerAndClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  char sink[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerLingerMs);
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pollServerSocket(sock, POLLIN, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
  ::close(sock);
}

}  // namespace

void ConnectionThreads::run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return active_ < max_; });
  // Joins threads that have ended, so their handles don't pile up while the server runs.
  reapLocked();
  active_++;
  auto it = threads_.emplace(threads_.end());
  // The new thread's finish step takes mu_, so it can't see `it` before
  // the assignment below is done.
  *it = std::thread([this, it, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> done(mu_);
    // A list iterator stays valid while other entries come and go, so it can name this thread's
    // entry until it is reaped.
    finished_.push_back(it);
    active_--;
    cv_.notify_all();
  });
}

void ConnectionThreads::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return active_ == 0; });
  reapLocked();
}

bool ConnectionThreads::waitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool idle = cv_.wait_until(lock, deadline, [this] { return active_ == 0; });
  reapLocked();
  return idle;
}

// Needs mu_ held. A thread listed in finished_ released mu_ as its last step, so join() returns
// promptly and can't deadlock.
void ConnectionThreads::reapLocked() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

ServerCore::ServerCore() : threads_(kServerMaxConnections) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new CoreTaskQueue(threads_); };
  // httplib takes whole seconds, so 5000 ms becomes 5. The connection loop below applies the
  // millisecond constant itself.
  set_keep_alive_timeout(kServerIdleTimeoutMs / 1000);
  set_keep_alive_max_count(kServerMaxRequestsPerConnection);
}

ServerCore::~ServerCore() {
  // Must come first: connection threads still use wakeFd_, mu_ and sockets_, and the latter two
  // are destroyed before threads_ would wait by itself.
  threads_.waitIdle();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// May be called more than once: a gentle stop can be followed by one with `dropActive`, which then
// still cuts the sockets. The eventfd is written once and never read, so it stays readable and
// wakes every poll, present or later.
void ServerCore::beginShutdown(bool dropActive) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }
  if (dropActive && !dropping_) {
    dropping_ = true;
    // Sockets leave the set before they are closed, so each one here is
    // still ours.
    for (int sock : sockets_) ::shutdown(sock, SHUT_RDWR);
  }
}

void ServerCore::closeAfterThisRequest() { tlsCloseAfterRequest = true; }

bool ServerCore::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool ServerCore::waitForRequest(int sock, bool buffered) {
  // A pipelined request is already in memory, and polling the socket could wait for bytes that
  // never come.
  if (buffered) return !stopping();
  pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, kServerIdleTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Checked before the socket, so shutdown wins when a request arrives at the same moment.
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

bool ServerCore::process_and_close_socket(socket_t sock) {
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  {
    // The check and the insert share one lock: either this thread sees stopping_, or beginShutdown
    // finds the socket in the set.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(sock);
      return true;
    }
    sockets_.insert(sock);
  }
  SocketConnStream strm(sock);
  bool linger = false;
  for (int left = kServerMaxRequestsPerConnection; left > 0; left--) {
    if (!waitForRequest(sock, strm.hasBuffered())) break;
    tlsCloseAfterRequest = false;
    bool closedByPeer = false;
    // `last` is passed on so that the answer can announce the close. With a limit of 100, the
    // 100th request gets it, as does one that starts after shutdown began.
    bool last = left == 1 || stopping();
    bool ok = process_request(strm, last, closedByPeer, nullptr);
    linger = tlsCloseAfterRequest;
    if (!ok || closedByPeer || last || linger || stopping()) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must precede the close: the system may give the same number to a new connection right away.
    sockets_.erase(sock);
  }
  if (linger) {
    lingerAndClose(sock);
  } else {
    ::close(sock);
  }
  return true;
}

}  // namespace fenno
