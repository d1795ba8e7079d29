#include "provision/forgejo_admin.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "provision/password.h"

namespace fenno {

namespace {

constexpr std::chrono::seconds provisionTimeout{15};

// Standard base64 with padding: three bytes become four characters of six bits each, and a
// remainder of one or two bytes is filled up with "=". "Man" gives "TWFu", "Ma" gives "TWE=" and
// "M" gives "TQ==". Empty input gives an empty string.
std::string base64ForBasicAuth(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a byte above 127, as in UTF-8 text, could be sign-extended and overwrite
    // the bits of its neighbours.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace

forgejoAdminClient::forgejoAdminClient(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), http_(provisionTimeout) {}

forgejoAdminClient newForgejoAdminClient(const std::string& host, const std::string& token) {
  return forgejoAdminClient(trimTrailingSlashes("https://" + host), token);
}

// Builds and sends one request. An error means that no answer arrived; an answer of 404 or 500 is
// still a successful result here.
Result<adminResponse> forgejoAdminClient::send(const std::string& method, const std::string& path,
                                               const std::string& authorization, const Json* body) const {
  HttpRequest req;
  req.method = method;
  // One leading slash is dropped, so "admin/users" and "/admin/users" reach the same URL.
  req.url = baseURL_ + "/api/v1/" + (hasPrefix(path, "/") ? path.substr(1) : path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  if (body) req.body = jsonEncode(*body);
  auto resp = http_.send(req);
  if (!resp.ok()) return resp.error();
  return adminResponse{resp->status, std::move(resp->body)};
}

Result<adminResponse> forgejoAdminClient::doRequest(const std::string& method, const std::string& path,
                                                    const Json* body) const {
  return send(method, path, "token " + token_, body);
}

// The server splits the decoded pair at its first colon, so the user name must not contain one;
// the password may.
Result<adminResponse> forgejoAdminClient::doBasicAuth(const std::string& method, const std::string& path,
                                                      const std::string& user, const std::string& password,
                                                      const Json* body) const {
  return send(method, path, "Basic " + base64ForBasicAuth(user + ":" + password), body);
}

Result<bool> forgejoAdminClient::userExists(const std::string& username) const {
  // The admin user list has no search; the one user by name does: 200 or 404.
  auto resp = doRequest("GET", "users/" + pathEscape(username), nullptr);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return false;
  if (resp->status != 200) {
    return makeError(
        fmt::format("GET users/{} returned HTTP {}: {}", username, resp->status, trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parse user: ", parsed.error());
  std::string login;
  if (parsed->is_object()) {
    if (Error err = jsonGet(*parsed, "login", login)) return wrapError("parse user: ", err);
  }
  // Logins compare without case; a renamed user's old name leads to the new
  // one, and the old name is free again.
  return toLower(login) == toLower(username);
}

// The random password is neither returned nor stored. Whoever needs to log in as the new user must
// set another one with setPassword.
Error forgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  auto password = randomPassword();
  if (!password.ok()) return password.error();
  Json body = {{"email", email},        {"login_name", username}, {"must_change_password", false},
               {"password", *password}, {"send_notify", false},   {"source_id", 0},
               {"username", username}};
  auto resp = doRequest("POST", "admin/users", &body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 201) {
    return makeError(
        fmt::format("create user {}: HTTP {}: {}", quote(username), resp->status, trimSpace(resp->body)));
  }
  return {};
}

Error forgejoAdminClient::setPassword(const std::string& username, const std::string& password) const {
  Json body = {{"login_name", username}, {"password", password}, {"source_id", 0}};
  auto resp = doRequest("PATCH", "admin/users/" + pathEscape(username), &body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return makeError(fmt::format("set password for {}: HTTP {}: {}", quote(username), resp->status,
                                 trimSpace(resp->body)));
  }
  return {};
}

// Acts as the user and not as the administrator, so the password must be the account's current
// one. The token name ends in the current Unix time in seconds, which keeps names from separate
// runs apart unless they fall within the same second.
Result<std::string> forgejoAdminClient::generateToken(const std::string& username,
                                                      const std::string& password) const {
  Json body = {{"name", fmt::format("fenno-slot-{}", static_cast<long long>(std::time(nullptr)))},
               {"scopes", Json::array({"write:repository", "write:issue", "read:user"})}};
  auto resp = doBasicAuth("POST", "users/" + pathEscape(username) + "/tokens", username, password, &body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 201) {
    return makeError(fmt::format("generate token for {}: HTTP {}: {}", quote(username), resp->status,
                                 trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parse token response: ", parsed.error());
  std::string sha1;
  if (Error err = jsonGet(*parsed, "sha1", sha1)) return wrapError("parse token response: ", err);
  // An empty value is turned into an error so that callers never receive an empty token as a
  // success.
  if (sha1.empty()) {
    return makeError(fmt::format("generate token for {}: response missing sha1 field", quote(username)));
  }
  return sha1;
}

Error forgejoAdminClient::addCollaborator(const std::string& owner, const std::string& repo,
                                          const std::string& username) const {
  Json body = {{"permission", "write"}};
  auto resp =
      doRequest("PUT", "repos/" + owner + "/" + repo + "/collaborators/" + pathEscape(username), &body);
  if (!resp.ok()) return resp.error();
  // 204 also when already a collaborator; 422 means the user does not exist.
  if (resp->status != 204) {
    return makeError(fmt::format("add collaborator {} to {}/{}: HTTP {}: {}", quote(username), owner, repo,
                                 resp->status, trimSpace(resp->body)));
  }
  return {};
}

}  // namespace fenno
