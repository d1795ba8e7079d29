#pragma once

#include <memory>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "sandbox/tls.h"

namespace fenno::sandbox {

// HTTPS for a stand-in: every request, whatever its method and path, goes
// to one handler, as HttpServer's not-found handler sees it.
class HttpsServer {
 public:
  HttpsServer(std::shared_ptr<const SelfSignedCert> cert, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds host:port (0: any free port) and serves on a thread of its own.
  Error start(const std::string& host, int port);
  int port() const { return server_.port(); }
  void stop();

 private:
  std::shared_ptr<const SelfSignedCert> cert_;
  HttpServer server_;
  std::thread thread_;
};

}  // namespace fenno::sandbox
