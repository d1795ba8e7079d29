/*
 * Sets up TLS before binding, then serves on a background thread that stop() closes and joins; the
 * destructor also goes through stop().
 */
#include "sandbox/https_server.h"

#include "net/http_server_tls.h"

namespace fenno::sandbox {

HttpsServer::HttpsServer(std::shared_ptr<const SelfSignedCert> cert, Handler handler) : cert_(std::move(cert)) {
  server_.handleNotFound(std::move(handler));
}

HttpsServer::~HttpsServer() { stop(); }

Error HttpsServer::start(const std::string& host, int port) {
  if (Error err = useTls(server_, cert_->pem(), cert_->keyPem())) return err;
  if (Error err = server_.bind(host, port)) return err;
  thread_ = std::thread([this] { (void)server_.serve(); });
  server_.waitUntilServing();
  return {};
}

void HttpsServer::stop() {
  // Makes a second call, or one after a failed start, do nothing.
  if (!thread_.joinable()) return;
  server_.close();
  thread_.join();
}

}  // namespace fenno::sandbox
