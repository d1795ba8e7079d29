/*
 * Runs an httplib TLS server on its own thread and passes its requests to a single handler in the
 * program's own request and response types. Requests without a body are answered before routing,
 * while POST, PUT, PATCH and DELETE go through catch-all routes that read the body first. start()
 * configures, binds and then launches the thread; stop() ends the accept loop and joins.
 */
#include "sandbox/https_server.h"

#include <chrono>

#include <httplib.h>
#include <sys/socket.h>

#include "base/text.h"

namespace fenno::sandbox {

namespace {

ServerRequest toRequest(const httplib::Request& req, std::string body) {
  ServerRequest out;
  out.method = req.method;
  out.path = req.path;
  out.query.insert(req.params.begin(), req.params.end());
  auto q = req.target.find('?');
  // For the target "/a?x=1" the raw query is "x=1", without the question mark.
  if (q != std::string::npos) out.rawQuery = req.target.substr(q + 1);
  // Header names are lowercased so that handlers can look them up by one spelling, such as
  // "authorization".
  for (const auto& [name, value] : req.headers) out.headers.emplace(toLower(name), value);
  out.remoteAddr = req.remote_addr + ":" + std::to_string(req.remote_port);
  out.body = std::move(body);
  return out;
}

}  // namespace

HttpsServer::HttpsServer(std::shared_ptr<const SelfSignedCert> cert, Handler handler)
    : cert_(std::move(cert)), handler_(std::move(handler)) {}

HttpsServer::~HttpsServer() { stop(); }

Error HttpsServer::start(const std::string& host, int port) {
  server_ = std::make_unique<httplib::SSLServer>(cert_->cert(), cert_->key());
  if (!server_->is_valid()) return makeError("HTTPS setup failed");
  httplib::SSLServer& s = *server_;
  // Without SO_REUSEPORT, so a taken port is an error, not a shared one.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Limits how long an idle kept-alive connection can occupy a worker thread.
  s.set_keep_alive_timeout(1);
  // The routes below store copies of this lambda, as start() returns long before they run. It
  // captures this, so the object must outlive the serving thread.
  auto answer = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
    ServerResponse out;
    handler_(toRequest(req, std::move(body)), out);
    res.status = out.status;
    res.set_content(out.body, out.contentType.empty() ? "text/plain" : out.contentType.c_str());
  };
  // This hook runs before httplib reads the body, so methods that may carry one are passed on to
  // the routes.
  s.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(req, res, "");
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Server::HandlerWithContentReader withBody =
      [answer](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        // Without either header there is no announced body, and the reader is not called.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          reader([&body](const char* data, size_t n) {
            body.append(data, n);
            return true;
          });
        }
        answer(req, res, std::move(body));
      };
  // Unlike ".*", this pattern also matches line breaks, which a decoded path can contain.
  const std::string all = "[\\s\\S]*";
  s.Post(all, withBody);
  s.Put(all, withBody);
  s.Patch(all, withBody);
  s.Delete(all, withBody);

  if (port < 0 || port > 65535) return makeError(portRangeError(port));
  const std::string address = "listening on " + host + ":" + std::to_string(port);
  // Both failure forms end up as -1, which the next check catches. On success port_ holds the real
  // port, also when 0 was asked for.
  port_ = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) return makeError(address + ": the address could not be bound");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set however the loop ends, so that stop() does not wait forever for a server that quit
    // before it was seen running.
    std::lock_guard<std::mutex> lock(mu_);
    listenEnded_ = true;
  });
  return {};
}

void HttpsServer::stop() {
  // Covers a server that never started, failed to bind or was already stopped.
  if (!thread_.joinable()) return;
  // httplib ignores stop() until its accept loop runs.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (listenEnded_) break;
    }
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

}  // namespace fenno::sandbox
