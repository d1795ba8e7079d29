/*
 * Sends HTTP requests and reads whole answers into memory. HttpClient::send checks the scheme and
 * headers, tries the direct path of sendPlain for URLs that plainHttpTarget accepts, and uses
 * libcurl for the rest and for redirects that path reports. On the libcurl path a PooledHandle
 * lends an easy and a multi handle from the client's HandlePool, runTransfer drives them, and the
 * two callbacks fill a CurlExchange on send's stack. Buffers, lists and strings given to libcurl
 * by pointer must therefore live until runTransfer returns.
 */
#include "net/http_client.h"

#include <cctype>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/curl_api.h"

#include "base/text.h"
#include "net/http_ca.h"
#include "net/http_plain.h"
#include "net/http_transport_error.h"

namespace fenno {

namespace {

// An answer larger than this is refused rather than held in memory.
constexpr size_t kClientMaxResponseBytes = size_t{256} << 20;
// Connecting gives up after 30 s, whatever the client's own limit.
constexpr long kClientConnectTimeoutMs = 30000;
constexpr const char* kCancelled = "the request was cancelled";

// Filled by curlOnHeader and curlOnBody while the transfer runs, and read by send once it is over.
struct CurlExchange {
  HttpResponse response;
  bool bodyTooLarge = false;
  bool interim = false;   // the answer being read is a 1xx one
  bool headDone = false;  // the final answer's head was read whole
};

// libcurl calls this once for each piece of the body, after decoding gzip, so the limit counts
// decoded bytes. Returning less than n makes libcurl stop with CURLE_WRITE_ERROR; bodyTooLarge
// tells that case from other write errors.
size_t curlOnBody(char* data, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<CurlExchange*>(userp);
  size_t n = size * count;
  if (ex->response.body.size() + n > kClientMaxResponseBytes) {
    ex->bodyTooLarge = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

std::string_view trimCurlHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl passes one whole header line a call, line end included. Returning n accepts the line,
// even when nothing is stored from it.
size_t curlOnHeader(char* data, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<CurlExchange*>(userp);
  size_t n = size * count;
  std::string_view line(data, n);
  // Each status line starts a new answer (a redirect, a 100 Continue).
  if (line.substr(0, 5) == "HTTP/") {
    ex->response.headers.clear();
    size_t space = line.find(' ');
    // In "HTTP/1.1 100 Continue" the space is at index 8 and the '1' after it marks an interim
    // answer; "HTTP/1.1 200 OK" has a '2' there.
    ex->interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    ex->headDone = false;
    return n;
  }
  // The blank line ends a head. After an interim head headDone stays false, so a connection that
  // closes before the final answer is still seen as cut short.
  if (trimCurlHeaderSpace(line).empty()) {
    ex->headDone = !ex->interim;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->response.headers.emplace_back(toLower(line.substr(0, colon)),
                                    std::string(trimCurlHeaderSpace(line.substr(colon + 1))));
  return n;
}

// The scheme as Go's url.Parse reads it: empty when the text before the
// first colon can't be one.
std::string requestUrlScheme(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

bool isHeaderTokenChar(unsigned char c) {
  static const std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isHeaderTokenChar(c)) return false;
  }
  return true;
}

// No line breaks: a value must never smuggle in a header of its own.
bool validHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    // Tab is the one control character let through; bytes from 0x80 up pass, so UTF-8 values are
    // accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Only the header's own name is folded to lower case here, so lowerName must be lower case already
// or nothing matches.
bool requestHasHeader(const HttpHeaders& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lowerName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; i++) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == lowerName[i];
    }
    if (same) return true;
  }
  return false;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// Handles exist only once the library is loaded.
struct CurlHandleDeleter {
  void operator()(CURL* h) const { curlApi()->easy_cleanup(h); }
  void operator()(CURLU* u) const { curlApi()->url_cleanup(u); }
  void operator()(curl_slist* l) const { curlApi()->slist_free_all(l); }
};

// The part's text belongs to libcurl: it is copied, then released with the library's own free. A
// part that is absent or can't be read gives an empty string.
std::string curlUrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  const CurlApi* api = curlApi();
  if (api->url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string s = value;
  api->free(value);
  return s;
}

}  // namespace

// Held by shared_ptr, so copies of a client share one pool. A pair is either in idle or owned by
// one PooledHandle, never both, which keeps two threads off the same handles.
struct HttpClient::HandlePool {
  static constexpr std::size_t maxIdle = 8;
  // A transfer handle and the multi handle that runs it: the multi handle
  // keeps the open connections, and lets a cancel wake a waiting transfer.
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  std::mutex mu;
  std::vector<Pair> idle;
  // Takes a half-made pair too: either pointer may be null.
  static void destroy(Pair p) {
    if (p.easy != nullptr) curlApi()->easy_cleanup(p.easy);
    if (p.multi != nullptr) curlApi()->multi_cleanup(p.multi);
  }
  ~HandlePool() {
    for (Pair p : idle) destroy(p);
  }
};

namespace {

// A handle pair taken from the pool and given back, with its options
// cleared but its connections kept, when the request is over.
class PooledHandle {
  using Pool = HttpClient::HandlePool;

 public:
  // The lock covers only the list. The pair given back last is taken first, and new handles are
  // made after the lock is released.
  explicit PooledHandle(Pool& pool) : pool_(pool) {
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      if (!pool.idle.empty()) {
        p_ = pool.idle.back();
        pool.idle.pop_back();
      }
    }
    if (p_.easy == nullptr) {
      p_.easy = curlApi()->easy_init();
      p_.multi = curlApi()->multi_init();
    }
  }
  ~PooledHandle() {
    // If either handle couldn't be made, what exists is freed, so the pool holds only complete
    // pairs.
    if (p_.easy == nullptr || p_.multi == nullptr) {
      Pool::destroy(p_);
      return;
    }
    // Drops the options of this request, among them pointers into send's stack frame, before
    // another request can take the pair. The open connections stay with the multi handle.
    curlApi()->easy_reset(p_.easy);
    std::lock_guard<std::mutex> lock(pool_.mu);
    if (pool_.idle.size() < Pool::maxIdle) {
      pool_.idle.push_back(p_);
    } else {
      Pool::destroy(p_);
    }
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  bool ok() const { return p_.easy != nullptr && p_.multi != nullptr; }
  CURL* get() const { return p_.easy; }
  CURLM* multi() const { return p_.multi; }

 private:
  Pool& pool_;
  Pool::Pair p_;
};

// A result other than zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int curlOnTransferInfo(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const CancelContext*>(clientp);
  return cancel != nullptr && cancel->cancelled() ? 1 : 0;
}

// Runs the transfer on its multi handle, waking at once when `cancel` is
// cancelled; the transfer-info callback then aborts it. Returns the
// transfer's result, or nothing when it was cancelled.
std::optional<CURLcode> runTransfer(const CurlApi* api, CURL* h, CURLM* m, const CancelContext* cancel) {
  // libcurl calls the transfer-info function only when NOPROGRESS is off.
  api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, curlOnTransferInfo);
  api->easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
  if (api->multi_add_handle(m, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> result;
  {
    // The inner block ends this callback's life before the handle is removed and the pair goes
    // back to the pool, where a late wake-up would reach another request.
    CancelCallback wake(cancel, [api, m] { api->multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (api->multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int left = 0;
      bool done = false;
      // Reads every queued message; the result of this transfer is in the DONE message for h.
      while (CURLMsg* msg = api->multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (cancel != nullptr && cancel->cancelled()) break;
      // Sleeps until a socket is ready, a libcurl timer is due or multi_wakeup is called, for at
      // most 1000 ms.
      api->multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  // Reached on every way out of the loop: the easy handle must leave the multi handle before it is
  // reset and used again.
  api->multi_remove_handle(m, h);
  // A cancel that comes after the transfer has ended doesn't hide its result: with CURLE_OK in
  // hand the answer is still returned.
  if (cancel != nullptr && cancel->cancelled() && (!result || *result == CURLE_ABORTED_BY_CALLBACK)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::string HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), pool_(std::make_shared<HandlePool>()) {}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<const CancelContext> cancel)
    : timeout_(timeout), cancel_(std::move(cancel)), pool_(std::make_shared<HandlePool>()) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send(request, cancel_.get());
}

// The order matters: the checks come before anything is sent, the direct path before libcurl is
// loaded, and the pooled handle last. Errors are returned as values with the method and URL in
// front.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, const CancelContext* cancel) const {
  httpGlobalInit();
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string prefix = methodWord(method) + " " + quote(urlForDisplay(request.url)) + ": ";

  std::string scheme = requestUrlScheme(request.url);
  if (scheme != "http" && scheme != "https") {
    return makeError(prefix + "unsupported protocol scheme " + quote(scheme));
  }
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name)) return makeError(prefix + "the header name " + quote(name) + " is not valid");
    if (!validHeaderValue(value)) {
      return makeError(prefix + "the value of the header " + quote(name) +
                       " holds a line break or control character");
    }
  }

  // A POST, PUT or PATCH with an empty body still sends a length of 0.
  const bool withBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (auto to = plainHttpTarget(request.url)) {
    PlainOptions options;
    options.timeout = timeout_;
    options.connectTimeout = std::chrono::milliseconds(kClientConnectTimeoutMs);
    options.maxBodyBytes = kClientMaxResponseBytes;
    PlainExchange ex = sendPlain(*to, method, request, withBody, options, cancel);
    if (ex.canceled) return makeError(prefix + kCancelled);
    if (ex.ok) return std::move(ex.response);
    // A redirect falls through: libcurl sends the request again from the start and follows the
    // chain itself. sendPlain reports one only for GET and HEAD, so no body is sent twice.
    if (!ex.redirect) return makeError(prefix + describeTransportFailure(ex.failure));
  }

  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (api == nullptr) return makeError(prefix + loadError);
  // CURLOPT_CURLU keeps this pointer, so the parsed URL must outlive the transfer.
  std::unique_ptr<CURLU, CurlHandleDeleter> parsed(api->url());
  if (!parsed || api->url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return makeError("the URL " + quote(request.url) + " is not valid");
  }
  TransportFailure failure;
  failure.host = curlUrlPart(parsed.get(), CURLUPART_HOST);
  // With the flag, a URL without a port gives its scheme's default, such as 443 for https.
  failure.port = curlUrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  failure.timeoutMs = static_cast<long>(timeout_.count());
  failure.connectTimeoutMs = kClientConnectTimeoutMs;
  failure.maxBodyBytes = kClientMaxResponseBytes;

  PooledHandle handle(*pool_);
  if (!handle.ok()) return makeError(prefix + "out of memory");
  CURL* h = handle.get();
  CurlExchange ex;
  // Starts empty, so that a failure libcurl writes no text for falls back to easy_strerror below.
  char errbuf[CURL_ERROR_SIZE] = {0};

  api->easy_setopt(h, CURLOPT_CURLU, parsed.get());
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not work with several threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, curlOnBody);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, curlOnHeader);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kClientConnectTimeoutMs);
  // Left unset when zero, which means no limit on the whole transfer.
  if (timeout_.count() > 0) api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  api->easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  api->easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  api->easy_setopt(h, CURLOPT_USERAGENT, "fenno");
  // Like Go's proxy rules: a proxy is never asked for loopback addresses.
  if (isLoopbackHost(failure.host)) api->easy_setopt(h, CURLOPT_PROXY, "");

  std::optional<std::string> caBundle = caBundleFromEnv();
  curl_blob blob{};
  if (caBundle) {
    blob.data = caBundle->data();
    blob.len = caBundle->size();
    // libcurl reads the certificates in place, so caBundle must not change or go away before the
    // transfer ends.
    blob.flags = CURL_BLOB_NOCOPY;
    api->easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Without this, libcurl's built-in certificate directory could add to the chosen set.
    api->easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  // NOBODY also tells libcurl not to wait for the body that a HEAD answer's Content-Length
  // announces.
  if (method == "HEAD") {
    api->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    api->easy_setopt(h, CURLOPT_POST, 1L);
  } else if (method != "GET" || withBody) {
    // Setting POSTFIELDS turns the request into a POST; CUSTOMREQUEST puts the real method word
    // back, so a PUT or a GET with a body goes out under its own name.
    api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (withBody) {
    // The body isn't copied: it stays in the caller's request. The size is given apart because the
    // body may hold zero bytes.
    api->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // For other methods a 3xx answer is returned to the caller as it is.
  if (method == "GET" || method == "HEAD") {
    api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // A caller that sets its own Accept-Encoding gets the body as sent, not decoded.
  if (!requestHasHeader(request.headers, "accept-encoding"))
    api->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove the header
    // instead, as the lines below do on purpose.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = api->slist_append(list, line.c_str());
  }
  // libcurl's own defaults that Go doesn't send.
  if (!requestHasHeader(request.headers, "content-type")) list = api->slist_append(list, "Content-Type:");
  if (!requestHasHeader(request.headers, "accept")) list = api->slist_append(list, "Accept:");
  // Without Expect, libcurl doesn't hold a large body back to wait for a 100 Continue.
  list = api->slist_append(list, "Expect:");
  // Owns the list from here; libcurl only points at it, so it has to last through the transfer.
  std::unique_ptr<curl_slist, CurlHandleDeleter> headerList(list);
  api->easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (cancel != nullptr && cancel->cancelled()) return makeError(prefix + kCancelled);
  std::optional<CURLcode> done = runTransfer(api, h, handle.multi(), cancel);
  if (!done) return makeError(prefix + kCancelled);
  CURLcode rc = *done;
  long status = 0;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl takes an answer that ends inside its head as complete.
  if (rc == CURLE_OK && !ex.headDone) rc = CURLE_PARTIAL_FILE;
  if (rc != CURLE_OK) {
    failure.code = rc;
    failure.curlMessage = errbuf[0] ? errbuf : api->easy_strerror(rc);
    api->easy_getinfo(h, CURLINFO_OS_ERRNO, &failure.osErrno);
    char* ip = nullptr;
    if (api->easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) failure.remoteIP = ip;
    api->easy_getinfo(h, CURLINFO_PRIMARY_PORT, &failure.remotePort);
    api->easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &failure.sslVerifyResult);
    // Both times are at least 1 µs once reached, reused connections included.
    curl_off_t connectedAt = 0;
    // For https the connection counts as made only after the TLS handshake, so a certificate
    // failure is reported with connected false.
    api->easy_getinfo(h, scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connectedAt);
    failure.connected = connectedAt > 0;
    failure.headersReceived = ex.headDone;
    failure.bodyTooLarge = ex.bodyTooLarge;
    return makeError(prefix + describeTransportFailure(failure));
  }
  // After redirects this is the last answer's status, which matches the headers, as curlOnHeader
  // clears them at each status line.
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

Result<HttpResponse> HttpClient::get(const std::string& url, HttpHeaders headers) const {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  return send(req);
}

Result<HttpResponse> HttpClient::postJSON(const std::string& url, std::string body,
                                          HttpHeaders headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  // Compared without regard to case, so a caller's "content-type" keeps the default from being
  // added.
  if (!requestHasHeader(req.headers, "content-type"))
    req.headers.emplace_back("Content-Type", "application/json");
  return send(req);
}

const HttpClient& sharedHttpClient() {
  // Made at the first call; C++ makes that first call thread-safe.
  static const HttpClient client;
  return client;
}

void httpGlobalInit() {
  // send calls this each time as well, so the setting is in place even when main didn't make the
  // call.
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that closes early must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace fenno
