/*
 * Posts a comment on a Forgejo issue: the repo name is checked before any request is built, and a
 * refusal's HTTP status goes back with the error, for commentRefusedForGood to judge.
 */
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/authorize.h"

namespace fenno {

bool isPlainRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash, so "a/b/c" leaves "b/c" as the name, which fails because a
  // name holds no slash.
  return isForgejoName(repo.substr(0, slash)) && isForgejoName(repo.substr(slash + 1));
}

bool commentRefusedForGood(int status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 410:
    case 422:
    case 423:
      return true;
    default:
      return false;
  }
}

PostOutcome HTTPCommenter::PostComment(const std::string& repo, int64_t issue, const std::string& body) {
  // The repo often comes from an outside event; it must not steer the URL
  // that carries our token.
  if (!isPlainRepo(repo)) return {makeError(fmt::format("repo {} is not an owner/name pair", quote(repo)))};
  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, issue);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  Json payload = Json::object();
  payload["body"] = body;
  req.body = jsonEncode(payload);
  auto resp = Client->send(req);
  if (!resp.ok()) return {resp.error()};
  // Success leaves status at 0, as no answer does, so only the error tells them apart. A 302 falls
  // through as a failure that may pass later.
  if (resp->status < 300) return {};
  return {makeError(fmt::format("Forgejo returned HTTP {}: {}", resp->status, trimSpace(resp->body))),
          resp->status};
}

}  // namespace fenno
