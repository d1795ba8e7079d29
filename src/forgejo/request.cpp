/*
 * Builds authenticated requests for the Forgejo REST API and sends them. A call such as forgejoGet
 * joins base URL and path, has the URL checked, adds the token header and sends; newGetRequest and
 * newPostRequest refuse a malformed URL, so a bad one fails before any network traffic. GET
 * answers of status 300 and up become errors in sendForgejoRequest, while forgejoPost leaves the
 * status to its caller. Both use one shared client, whose timeout is fixed at its first use for
 * the rest of the process.
 */
#include "forgejo/request.h"

#include <fmt/format.h>
#include <cctype>
#include <charconv>
#include <chrono>

#include "base/text.h"

namespace fenno {

namespace {

bool urlIsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that urlIsHex accepted: whatever gets past the first two tests is taken as
// 'A' to 'F'.
int urlUnhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// No port at all and a lone `:` both pass; otherwise each character after the colon must be a
// digit.
bool urlValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters a host name may hold unescaped (besides letters, digits and
// bytes of 0x80 and above).
bool urlHostCharAllowed(char c) {
  static constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~";
  return allowed.find(c) != std::string_view::npos;
}

// Validates the %-escapes of a path or host the way the server side of the
// API would read them.
Error urlCheckEscapes(std::string_view s, bool host) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two characters must follow the '%', so `%4` at the end of the text fails before s[i + 2]
      // is read.
      if (i + 2 >= s.size() || !urlIsHex(s[i + 1]) || !urlIsHex(s[i + 2])) {
        return makeError(quote(s.substr(i, 3)) + " is not a valid %-escape");
      }
      // A first hex digit below 8 stands for an ASCII byte, which a host has to write plainly:
      // `%41` fails while `%C3` passes. `%25`, the percent sign itself, is the exception.
      if (host && urlUnhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return makeError(quote(s.substr(i, 3)) + " is not a valid %-escape");
      }
      i += 3;
      continue;
    }
    if (host && c < 0x80 && !std::isalnum(c) && !urlHostCharAllowed(static_cast<char>(c))) {
      return makeError("the host name holds the character " + quote(s.substr(i, 1)));
    }
    ++i;
  }
  return {};
}

Error urlCheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In the bracketed form the port starts after the ']', since an IPv6 address has colons of its
    // own; the last-colon search below is for other hosts.
    const auto close = host.find(']');
    if (close == std::string_view::npos) return makeError("the host has a '[' without its ']'");
    const auto colonPort = host.substr(close + 1);
    if (!urlValidOptionalPort(colonPort)) {
      return makeError("the port " + quote(colonPort) + " is not a number");
    }
    return {};
  }
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && !urlValidOptionalPort(host.substr(colon))) {
    return makeError("the port " + quote(host.substr(colon)) + " is not a number");
  }
  return urlCheckEscapes(host, true);
}

Error urlParseError(std::string_view url, const Error& cause) {
  return wrapError("the URL " + quote(url) + " is not valid: ", cause);
}

}  // namespace

std::string joinAPIURL(std::string_view baseURL, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = trimTrailingSlashes(baseURL);
  url.append("/api/v1/").append(path);
  return url;
}

std::string forgejoAPIURL(std::string_view host, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = "https://";
  url.append(host).append("/api/v1/").append(path);
  return url;
}

Error checkRequestURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return urlParseError(url, makeError("it holds a control character"));
    }
  }
  std::string_view rest(url);
  const auto hash = rest.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  rest = rest.substr(0, hash);
  const std::string_view beforeFragment = rest;

  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  std::size_t i = 0;
  while (i < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[i])) ||
                             (i > 0 && (std::isdigit(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                                        rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return urlParseError(beforeFragment, makeError("it has no scheme (such as https:)"));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return urlParseError(beforeFragment, makeError("it has no scheme (such as https:)"));
  }
  // The query is dropped here, so the escape check further down sees the path alone.
  rest = rest.substr(0, rest.find('?'));
  if (hasPrefix(rest, "//")) {
    auto authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // User information ends at the last '@', so `user@host:8080` leaves `host:8080` to check.
    const auto at = authority.rfind('@');
    const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto err = urlCheckHost(host)) return urlParseError(beforeFragment, err);
  }
  if (auto err = urlCheckEscapes(rest, false)) return urlParseError(beforeFragment, err);
  if (hash != std::string_view::npos) {
    if (auto err = urlCheckEscapes(fragment, false)) return urlParseError(url, err);
  }
  return {};
}

Result<HttpRequest> newGetRequest(const std::string& url, const std::string& token) {
  if (auto err = checkRequestURL(url)) return err;
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  return req;
}

Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body) {
  if (auto err = checkRequestURL(url)) return err;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "token " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = std::move(body);
  return req;
}

std::chrono::milliseconds forgejoToolTimeout(std::string_view setting) {
  constexpr std::chrono::milliseconds limit = std::chrono::seconds(15);
  long long ms = 0;
  // The whole text must be a number from 1 to 15000. `5000` gives 5 seconds, while `20000`, `0`,
  // `5s` and an empty setting give the full 15.
  auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), ms);
  if (ec != std::errc() || end != setting.data() + setting.size() || ms <= 0 || ms > limit.count())
    return limit;
  return std::chrono::milliseconds(ms);
}

const HttpClient& forgejoToolClient() {
  // As a function-local static the client is built at the first call; later changes to the
  // environment variable have no effect.
  static const HttpClient client(forgejoToolTimeout(getenvString("FENNO_FORGEJO_TIMEOUT_MS")));
  return client;
}

Error forgejoStatusError(int status, std::string_view body) {
  return makeError(fmt::format("Forgejo returned HTTP {}: {}", status, trimSpace(body)));
}

Result<HttpResponse> sendForgejoRequest(const HttpClient& client, const Result<HttpRequest>& req) {
  // Taking the Result itself lets callers pass on what newGetRequest returned without testing it;
  // a request that could not be built is reported here and nothing is sent.
  if (!req.ok()) return req.error();
  auto resp = client.send(*req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) return forgejoStatusError(resp->status, resp->body);
  return resp;
}

Result<HttpResponse> forgejoGetResponse(const std::string& baseURL, const std::string& path,
                                        const std::string& token) {
  return sendForgejoRequest(forgejoToolClient(), newGetRequest(joinAPIURL(baseURL, path), token));
}

Result<std::string> forgejoGet(const std::string& baseURL, const std::string& path,
                               const std::string& token) {
  auto resp = forgejoGetResponse(baseURL, path, token);
  if (!resp.ok()) return resp.error();
  return std::move(resp->body);
}

Result<forgejoPostResult> forgejoPost(const std::string& baseURL, const std::string& path,
                                      const std::string& token, std::string body) {
  // Does not go through sendForgejoRequest, which would turn a status of 300 or more into an error
  // and lose it as a number. Here just a URL or transport failure is an error.
  auto req = newPostRequest(joinAPIURL(baseURL, path), token, std::move(body));
  if (!req.ok()) return req.error();
  auto resp = forgejoToolClient().send(*req);
  if (!resp.ok()) return resp.error();
  return forgejoPostResult{resp->status, std::move(resp->body)};
}

}  // namespace fenno
