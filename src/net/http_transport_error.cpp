/*
 * Turns the recorded facts of a failed HTTP exchange into one readable cause.
 * describeTransportFailure() picks the wording by curl code and hands timeouts, certificate
 * failures and early closes to helpers, which look at how far the exchange got. Where a system
 * error number is known, its text is generally preferred to curl's. Codes without wording of their
 * own fall through to curl's message, then to its generic text for the code.
 */
#include "net/http_transport_error.h"

#include <cctype>
#include <cerrno>

#include "net/curl_api.h"
#include "os/files.h"

namespace fenno {

namespace {

// OpenSSL's X509_V_ERR_* values that mean no trusted authority signed it.
bool isUnknownAuthorityResult(long v) {
  return v == 2 || v == 18 || v == 19 || v == 20 || v == 21 || v == 27;
}

std::string hostPortText(const std::string& host, const std::string& port) {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and "443" give
  // "[::1]:443". A host from the URL already has them and is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The address the connection went to, or the URL's host and port when no
// address was reached.
std::string remoteAddr(const TransportFailure& f) {
  if (!f.remoteIP.empty() && f.remotePort > 0) return hostPortText(f.remoteIP, std::to_string(f.remotePort));
  return hostPortText(f.host, f.port);
}

std::string bareHost(const TransportFailure& f) {
  // Drops the first and last character, so "[::1]" becomes "::1"; error texts that show no port
  // need no brackets.
  if (f.host.size() > 1 && f.host.front() == '[') return f.host.substr(1, f.host.size() - 2);
  return f.host;
}

std::string certificateFailure(const TransportFailure& f) {
  const std::string prefix = "checking the certificate of " + bareHost(f) + ": ";
  // A CA file that could not be loaded is reported this way whatever the verify result says, so
  // this test comes before those that look only at the result.
  if (f.code == CURLE_SSL_CACERT_BADFILE || isUnknownAuthorityResult(f.sslVerifyResult)) {
    return prefix + "it is not signed by a trusted authority";
  }
  if (f.sslVerifyResult == 9 || f.sslVerifyResult == 10) return prefix + "it has expired or is not yet valid";
  // Host name checks fail with 62/64 from OpenSSL or with 0 when libcurl
  // checked the name itself.
  if (f.sslVerifyResult == 0 || f.sslVerifyResult == 62 || f.sslVerifyResult == 64) {
    return prefix + "it is not valid for " + bareHost(f);
  }
  return prefix + f.curlMessage;
}

// Zero or less means no limit, so it must not win as the smaller number: 0 and 5000 give 5000,
// 3000 and 5000 give 3000. With neither set, the result is still zero or less.
long smallerLimit(long a, long b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return a < b ? a : b;
}

std::string timedOut(const TransportFailure& f) {
  // Until the connection is up, either limit can end the exchange, and the smaller one runs out
  // first. Afterwards only the limit for the whole exchange applies.
  long limit = f.connected ? f.timeoutMs : smallerLimit(f.timeoutMs, f.connectTimeoutMs);
  std::string after = limit > 0 ? "timed out after " + secondsText(limit) : "timed out";
  // These tests follow the order of the exchange, so the first one that holds names the phase in
  // which time ran out.
  if (f.resolving) return after + " looking up the host name " + bareHost(f);
  if (!f.connected) return after + " connecting to " + remoteAddr(f);
  if (!f.headersReceived) return after + " waiting for the response headers";
  return after + " reading the body";
}

std::string closedEarly(const TransportFailure& f) {
  if (f.headersReceived) return "the server closed the connection in the middle of the body";
  return "the server closed the connection in the middle of the response headers";
}

// What a broken connection was doing, for causes that end in the system's
// own words ("connection reset by peer").
std::string receivingFrom(const TransportFailure& f) {
  return (f.headersReceived ? "reading the body from " : "waiting for the response headers from ") +
         remoteAddr(f);
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Only whole multiples are shortened, so the limit is never rounded: 10485760 gives "10 MiB",
  // while 1500000 stays "1500000 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Only the first letter ends up upper case, so "DELETE" gives "Delete"; an empty method counts as
// GET. The casts to unsigned char are needed because toupper and tolower are undefined for
// negative values.
std::string methodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string word;
  word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(method[0]))));
  for (size_t i = 1; i < method.size(); i++) {
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return word;
}

std::string secondsText(long ms) {
  if (ms == 1000) return "1 second";
  std::string text = std::to_string(ms / 1000);
  // The rest is padded to three digits before trailing zeros go: 1050 ms leaves 50, then "050",
  // then "05", giving "1.05 seconds". Without the padding it would read "1.5". As the rest is not
  // zero, the trimming stops at a nonzero digit.
  if (long rest = ms % 1000; rest != 0) {
    std::string frac = std::to_string(rest);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " seconds";
}

std::string describeTransportFailure(const TransportFailure& f) {
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "looking up the host name " + bareHost(f) + ": no address found";
    case CURLE_COULDNT_CONNECT:
      // Without a recorded system error, the failure is worded as a refused connection.
      return "connecting to " + remoteAddr(f) + ": " +
             errnoText(f.osErrno ? static_cast<int>(f.osErrno) : ECONNREFUSED);
    case CURLE_OPERATION_TIMEDOUT:
      return timedOut(f);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return certificateFailure(f);
    case CURLE_SSL_CONNECT_ERROR:
      // These are the TLS library's complaints when the bytes it reads are not a TLS record, as
      // happens when a plain HTTP server answers. They are tested before the system error so that
      // the clearer wording wins.
      if (f.curlMessage.find("wrong version number") != std::string::npos ||
          f.curlMessage.find("packet length too long") != std::string::npos) {
        return "the server answered in plain HTTP, not HTTPS";
      }
      if (f.osErrno != 0) {
        return "setting up TLS with " + remoteAddr(f) + ": " + errnoText(static_cast<int>(f.osErrno));
      }
      return "setting up TLS with " + remoteAddr(f) + ": " + f.curlMessage;
    case CURLE_GOT_NOTHING:
      return "the server closed the connection before answering";
    case CURLE_PARTIAL_FILE:
      return closedEarly(f);
    case CURLE_RECV_ERROR:
      // A receive error without a system error is treated like a partial file: the server closed
      // the connection early.
      if (f.osErrno != 0) return receivingFrom(f) + ": " + errnoText(static_cast<int>(f.osErrno));
      return closedEarly(f);
    case CURLE_SEND_ERROR:
      if (f.osErrno != 0) {
        return "sending the request to " + remoteAddr(f) + ": " + errnoText(static_cast<int>(f.osErrno));
      }
      return "the server closed the connection before answering";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the answer is not HTTP";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl's word for an answer without a status line.
      if (f.curlMessage.find("HTTP/0.9") != std::string::npos) return "the answer is not HTTP";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    case CURLE_WRITE_ERROR:
      if (f.bodyTooLarge) return "the response body is larger than " + sizeText(f.maxBodyBytes);
      break;
    default:
      break;
  }
  // Reached by codes not listed above and by cases that broke out because their special condition
  // did not hold.
  if (!f.curlMessage.empty()) return f.curlMessage;
  return curlApi()->easy_strerror(f.code);
}

}  // namespace fenno
