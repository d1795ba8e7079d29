#pragma once

// Plain-HTTP requests without libcurl. Loading libcurl maps some thirty
// shared libraries and initialises OpenSSL; a service whose only requests
// go to the relay and to slots on plain HTTP would keep all of that mapped
// for nothing. TLS, proxies, redirects and unusual URLs stay with libcurl.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "net/http_client.h"
#include "net/http_transport_error.h"

namespace fenno {

struct PlainTarget {
  std::string host;    // as in the URL, brackets kept for IPv6
  std::string port;    // "80" when the URL gives none
  std::string target;  // path and query, "/" when empty
};

// The parts of `url` when the plain transport can send it exactly as
// libcurl would: http, a plain host name or address, no user info, no
// fragment, printable ASCII only, and no proxy to go through.
std::optional<PlainTarget> plainHttpTarget(const std::string& url);

struct PlainExchange {
  bool ok = false;
  HttpResponse response;     // when ok
  TransportFailure failure;  // when not ok (its host and port are set)
  // The answer is a redirect for a GET or HEAD: libcurl sends the request
  // again and follows it.
  bool redirect = false;
  bool canceled = false;  // `cancel` ended it
};

struct PlainOptions {
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero: none
  std::chrono::milliseconds connectTimeout{30000};
  std::size_t maxBodyBytes = 0;
};

// Whether a host-name lookup ends at the time limit and on cancel. It runs
// in glibc's helper thread (getaddrinfo_a), which ThreadSanitizer cannot
// follow: its builds look names up in the calling thread, unbounded.
bool plainLookupIsBounded();

// Sends `request` (already validated) to `to` over one connection; a
// cancel of `cancel` (when not null) ends it at once.
PlainExchange sendPlain(const PlainTarget& to, const std::string& method, const HttpRequest& request,
                        bool withBody, const PlainOptions& options, const CancelContext* cancel);

}  // namespace fenno
