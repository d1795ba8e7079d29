#pragma once

#include <string>

#include <curl/curl.h>

namespace fenno {

// What we know about a failed exchange, for wording it like Go's net/http.
struct TransportFailure {
  CURLcode code = CURLE_OK;
  std::string curlMessage;  // libcurl's error buffer
  long osErrno = 0;
  std::string host;  // from the URL, brackets kept for IPv6
  std::string port;  // from the URL or the scheme's default
  std::string remoteIP;
  long remotePort = 0;
  std::string localIP;
  long localPort = 0;
  bool headersReceived = false;
  bool clientTimeout = false;  // the client's own time limit was set
  long sslVerifyResult = 0;
  bool bodyTooLarge = false;
};

// The cause part of Go's url.Error ("dial tcp 127.0.0.1:1: connect:
// connection refused"), without the `Get "URL": ` prefix.
std::string describeTransportFailure(const TransportFailure& f);

// Go's url.Error operation word for a method: "Get", "Post", "Delete".
std::string methodWord(const std::string& method);

}  // namespace fenno
