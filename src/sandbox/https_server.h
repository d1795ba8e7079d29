#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "sandbox/tls.h"

namespace httplib {
class SSLServer;
}  // namespace httplib

namespace fenno::sandbox {

// HTTPS for a stand-in: every request, whatever its method and path, goes
// to one handler, as HttpServer's not-found handler would see it.
class HttpsServer {
 public:
  HttpsServer(std::shared_ptr<const SelfSignedCert> cert, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds host:port (0: any free port) and serves on a thread of its own.
  Error start(const std::string& host, int port);
  int port() const { return port_; }
  void stop();

 private:
  std::shared_ptr<const SelfSignedCert> cert_;
  Handler handler_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  bool listenEnded_ = false;
};

}  // namespace fenno::sandbox
