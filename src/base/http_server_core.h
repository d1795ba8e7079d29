#pragma once

// The connection layer under HttpServer: httplib parses requests and writes
// answers, while we own the sockets: one thread per connection, shutdown
// that closes idle connections at once and can drop active ones.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>

namespace fenno {

// Runs each task on a thread of its own, at most `max` at a time; a task
// beyond that waits for a free place (the accept loop waits with it).
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}
  ~ConnectionThreads() { waitIdle(); }
  void run(std::function<void()> task);
  // Waits until every task has ended and joins their threads.
  void waitIdle();
  // The same with a deadline; false when tasks still run at the deadline.
  bool waitIdleUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void reapLocked();
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  std::size_t active_ = 0;
  std::size_t max_;
};

class ServerCore : public httplib::Server {
 public:
  ServerCore();
  ~ServerCore() override;

  // Serves on an already bound and listening socket.
  void adoptListener(int fd) { svr_sock_ = fd; }
  // Idle connections close at once, active ones after their answer;
  // `dropActive` also cuts active ones off mid-request.
  void beginShutdown(bool dropActive);
  // Waits for every connection thread.
  void joinConnections() { threads_.waitIdle(); }
  bool joinConnectionsUntil(std::chrono::steady_clock::time_point deadline) {
    return threads_.waitIdleUntil(deadline);
  }

  // Called from a handler: close this connection after the answer (its
  // request body was not read to the end).
  static void closeAfterThisRequest();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool waitForRequest(int sock, bool buffered);
  bool stopping();

  ConnectionThreads threads_;
  std::mutex mu_;
  std::set<int> sockets_;
  bool stopping_ = false;
  bool dropping_ = false;
  int wakeFd_ = -1;  // eventfd: readable once shutdown began
};

}  // namespace fenno
