/*
 * Words a failed libcurl transfer the way Go's net/http would, using only the fields of a
 * TransportFailure. The entry point switches on the curl code, and the helpers above it build the
 * address parts and the certificate messages. Codes without a wording of their own leave the
 * switch and share one fallback: libcurl's error buffer, or its generic text for the code when the
 * buffer is empty.
 */
#include "base/http_transport_error.h"

#include <cctype>
#include <cerrno>

#include "base/curl_api.h"
#include "base/files.h"

namespace fenno {

namespace {

// OpenSSL's X509_V_ERR_* values that Go reports as an unknown authority.
bool isUnknownAuthorityResult(long v) {
  return v == 2 || v == 18 || v == 19 || v == 20 || v == 21 || v == 27;
}

// A bare IPv6 address needs brackets to keep its colons apart from the port: "::1" with "443"
// gives "[::1]:443". A host taken from a URL may already have them and is then joined unchanged.
std::string hostPortText(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The recorded peer address is used only when both its IP and a positive port are known; otherwise
// the URL's host and port stand in.
std::string failureRemoteAddr(const TransportFailure& f) {
  if (!f.remoteIP.empty() && f.remotePort > 0) return hostPortText(f.remoteIP, std::to_string(f.remotePort));
  return hostPortText(f.host, f.port);
}

// With no local IP recorded, the left side stays empty and the text starts with "->".
std::string failureConnectionPair(const TransportFailure& f) {
  std::string local = f.localIP.empty() ? "" : hostPortText(f.localIP, std::to_string(f.localPort));
  return local + "->" + failureRemoteAddr(f);
}

std::string tlsVerifyFailure(const TransportFailure& f) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  if (isUnknownAuthorityResult(f.sslVerifyResult)) return prefix + "certificate signed by unknown authority";
  if (f.sslVerifyResult == 9 || f.sslVerifyResult == 10) {
    return prefix + "certificate has expired or is not yet valid";
  }
  // Host name checks fail with 62/64 from OpenSSL or with 0 when libcurl
  // checked the name itself.
  if (f.sslVerifyResult == 0 || f.sslVerifyResult == 62 || f.sslVerifyResult == 64) {
    std::string host = f.host;
    // Brackets belong to the URL form only: "[::1]" has 5 characters, so 3 are taken from index 1,
    // giving "::1".
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return prefix + "certificate is not valid for " + host;
  }
  return prefix + f.curlMessage;
}

}  // namespace

std::string methodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string word;
  word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(method[0]))));
  for (size_t i = 1; i < method.size(); i++) {
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return word;
}

std::string describeTransportFailure(const TransportFailure& f) {
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      // An errno of 0 means no system error was recorded, and refusal is then assumed.
      return "dial tcp " + failureRemoteAddr(f) +
             ": connect: " + errnoText(f.osErrno ? static_cast<int>(f.osErrno) : ECONNREFUSED);
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.clientTimeout) return "dial tcp " + failureRemoteAddr(f) + ": i/o timeout";
      if (f.headersReceived)
        return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return tlsVerifyFailure(f);
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL gives these messages when the bytes it reads are not a TLS record, as with a plain
      // HTTP answer. Tested before errno, so this wording wins over a connection reset.
      if (f.curlMessage.find("wrong version number") != std::string::npos ||
          f.curlMessage.find("packet length too long") != std::string::npos) {
        return "http: server gave HTTP response to HTTPS client";
      }
      if (f.osErrno == ECONNRESET)
        return "read tcp " + failureConnectionPair(f) + ": read: connection reset by peer";
      return "tls: " + f.curlMessage;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (f.osErrno != 0)
        return "read tcp " + failureConnectionPair(f) + ": read: " + errnoText(static_cast<int>(f.osErrno));
      return "unexpected EOF";
    case CURLE_SEND_ERROR:
      if (f.osErrno != 0) {
        return "write tcp " + failureConnectionPair(f) + ": write: " + errnoText(static_cast<int>(f.osErrno));
      }
      return "EOF";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    case CURLE_WRITE_ERROR:
      // Other write errors go on to the shared fallback.
      if (f.bodyTooLarge) return "http: response body too large";
      break;
    default:
      break;
  }
  if (!f.curlMessage.empty()) return f.curlMessage;
  return curlApi()->easy_strerror(f.code);
}

}  // namespace fenno
