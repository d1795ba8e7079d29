#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"
#include "shell/relay.h"

namespace fenno::sandbox {

// A webhook relay for one host: POST /register adds a registration, DELETE
// /register withdraws it, POST /webhook takes a wakeupEvent record and
// forwards it to every matching registration. It serves processes on this
// host only, so each record goes to the registered URL's port on 127.0.0.1,
// whatever host the URL names.
class Relay {
 public:
  struct Delivery {
    std::string url;   // as registered
    std::string body;  // the record
    int status = 0;    // 0: not reached
  };
  using Observer = std::function<void(const Delivery&)>;

  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Error start(const std::string& host, int port);
  std::string url() const;
  int port() const { return server_.port(); }
  void stop();

  // Queues a record for delivery (what POST /webhook does).
  void publish(std::string record);
  std::vector<agentRegistration> registrations() const;
  // Every register and withdraw call, in order ("POST <body>", "DELETE <body>").
  std::vector<std::string> calls() const;
  std::vector<Delivery> deliveries() const;
  void setObserver(Observer observer);
  // Waits until no record waits for delivery.
  bool waitIdle(std::chrono::milliseconds timeout) const;

 private:
  void deliverLoop();
  static bool matches(const agentRegistration& reg, const wakeupEvent& evt);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<agentRegistration> registrations_;
  std::vector<std::string> calls_;
  std::vector<Delivery> deliveries_;
  std::deque<std::string> outbox_;
  bool delivering_ = false;
  bool stopping_ = false;
  Observer observer_;
  HttpClient client_{std::chrono::seconds(10)};
  std::thread worker_;
  HttpServer server_;  // last: its handlers use the members above
  std::thread serveThread_;
};

// The loopback form of a registered URL: the same port and path on 127.0.0.1.
std::string loopbackURL(const std::string& url);

}  // namespace fenno::sandbox
