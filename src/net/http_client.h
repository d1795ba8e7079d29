#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace fenno {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;     // read whole
  // First header value by lower-case name, or empty.
  std::string header(std::string_view lowerName) const;
};

// An HTTP(S) client over libcurl. TLS certificates are verified; the CA set
// comes from SSL_CERT_FILE / SSL_CERT_DIR when set (as Go programs read
// them), else the system default. Safe to use from several threads.
class HttpClient {
 public:
  // `timeout` bounds each whole exchange; zero means no limit.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // A client whose transfers all end, with `Get "...": the request was
  // cancelled`, as soon as `cancel` is cancelled.
  HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<const CancelContext> cancel);

  // Sends the request once and reads the whole answer. A transport failure
  // names the operation and URL, then the phase that failed: `Post
  // "http://h/p": connecting to 127.0.0.1:1: connection refused`, `Get "...":
  // timed out after 15 seconds waiting for the response headers`.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same, also ended by `cancel` (when not null).
  Result<HttpResponse> send(const HttpRequest& request, const CancelContext* cancel) const;

  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) const;
  // POST with `Content-Type: application/json` added unless given.
  Result<HttpResponse> postJSON(const std::string& url, std::string body, HttpHeaders headers = {}) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Idle transfer handles, kept so that their open connections are reused.
  struct HandlePool;

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const CancelContext> cancel_;
  std::shared_ptr<HandlePool> pool_;
};

// The process-wide client without a time limit.
const HttpClient& sharedHttpClient();

// Call once at the start of main, before any thread starts.
void httpGlobalInit();

// Go's url.QueryEscape and url.PathEscape.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// The URL as logs and error messages show it: a password in its user part
// (or the whole user part, where a token stands alone) becomes "***".
std::string urlForDisplay(std::string_view url);

}  // namespace fenno
