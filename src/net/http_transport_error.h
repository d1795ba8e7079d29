#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace fenno {

// What we know about a failed exchange, from either transport, for wording
// its cause.
struct TransportFailure {
  CURLcode code = CURLE_OK;
  std::string curlMessage;  // libcurl's error buffer
  long osErrno = 0;
  std::string host;  // from the URL, brackets kept for IPv6
  std::string port;  // from the URL or the scheme's default
  std::string remoteIP;
  long remotePort = 0;
  bool resolving = false;        // it ended while the host name was being looked up
  bool connected = false;        // the connection (and TLS, for https) was up
  bool headersReceived = false;  // the whole response head was read
  long timeoutMs = 0;            // the whole exchange's limit; zero: none
  long connectTimeoutMs = 0;     // the limit for connecting
  long sslVerifyResult = 0;
  bool bodyTooLarge = false;
  std::size_t maxBodyBytes = 0;
};

// The cause part of a failed request ("connecting to 127.0.0.1:1: connection
// refused"), without the `Get "URL": ` prefix. Both transports word the same
// failure the same way.
std::string describeTransportFailure(const TransportFailure& f);

// The operation word that starts a request's error: "Get", "Post", "Delete".
std::string methodWord(const std::string& method);

// "15 seconds", "1 second", "0.2 seconds".
std::string secondsText(long ms);

}  // namespace fenno
