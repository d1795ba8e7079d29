/*
 * Runs an httplib server on a thread of its own and passes requests to one handler. The
 * constructor binds first and then starts the thread, so the port is known once it returns; stop()
 * ends the loop and joins the thread.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace fenno::fakes {

LoopbackServer::LoopbackServer(Handler handler) : server_(std::make_unique<httplib::Server>()) {
  // Each route gets its own copy of the handler, so state it changes should be captured by
  // reference or pointer.
  auto all = [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Delete(".*", all);
  server_->Patch(".*", all);
  server_->Options(".*", all);
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Gives the accept loop up to about one second (500 times 2 ms) to start.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::stop() {
  // After the first stop() the thread is no longer joinable, so the destructor may call it again.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which port it was. The number is
  // reserved only until close().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace fenno::fakes
