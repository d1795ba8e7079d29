/*
 * Reads a repository's comments page by page and folds them into one list in which each id occurs
 * once. listRepoComments drives it: it builds the query of a page, sends it, decodes the body and
 * merges the result, and the merge's count of new ids helps decide whether to ask for another
 * page. A failure on one page returns the error without the comments gathered so far.
 */
#include "forgejo/repo_comments.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "forgejo/decode.h"
#include "forgejo/pages.h"
#include "forgejo/request.h"

namespace fenno {

namespace {

// The update time takes no part, so an edited comment keeps its place; the id settles comments
// created at the same instant.
bool before(const repoComment& a, const repoComment& b) {
  const auto ka = std::make_tuple(a.createdAt.unixSec, a.createdAt.nsec, a.id);
  const auto kb = std::make_tuple(b.createdAt.unixSec, b.createdAt.nsec, b.id);
  return ka < kb;
}

Result<repoComment> decodeOne(const Json& item, std::string_view path) {
  repoComment c;
  if (auto err = jsonExpectObject(item, path)) return err;
  std::string issueURL, pullURL;
  Error err = jsonGet(item, "id", c.id, path);
  if (!err) err = jsonGet(item, "body", c.body, path);
  if (!err) err = jsonGetNestedString(item, "user", "login", c.user, path);
  if (!err) err = jsonGetTime(item, "created_at", c.createdAt, path);
  if (!err) err = jsonGetTime(item, "updated_at", c.updatedAt, path);
  if (!err) err = jsonGet(item, "issue_url", issueURL, path);
  if (!err) err = jsonGet(item, "pull_request_url", pullURL, path);
  if (err) return err;
  // A non-empty pull-request URL decides the kind, and with it which of the two URLs supplies the
  // number.
  c.pull = !pullURL.empty();
  c.issue = numberFromWebURL(c.pull ? pullURL : issueURL);
  return c;
}

}  // namespace

std::string repoCommentsQuery(const Time& since, int page, int limit) {
  Time whole = since;
  if (!whole.isZero()) {
    whole.nsec = 0;
  }
  // The escaping matters for the offset: a bare '+' in a query would be read as a space.
  return "since=" + queryEscape(formatRFC3339Nano(whole)) + "&page=" + std::to_string(page) +
         "&limit=" + std::to_string(limit);
}

Result<std::vector<repoComment>> decodeRepoComments(std::string_view body) {
  auto parsed = jsonParse(body);
  if (!parsed.ok()) return wrapError("decoding comments: ", parsed.error());
  auto items = decodeJsonArray<repoComment>(*parsed, "", decodeOne);
  if (!items.ok()) return wrapError("decoding comments: ", items.error());
  return items;
}

int64_t numberFromWebURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // For ".../issues/12/" the loop above drops the last slash, and the text after the remaining
  // last one is "12". Text without a slash is tried whole.
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return decimalId(last);
}

std::size_t mergeRepoComments(std::vector<repoComment>& into, std::vector<repoComment> page) {
  // Maps an id to its position in `into`; the positions hold because nothing is reordered until
  // the sort at the end.
  std::map<int64_t, std::size_t> at;
  for (std::size_t i = 0; i < into.size(); ++i) at[into[i].id] = i;
  std::size_t added = 0;
  for (auto& c : page) {
    auto it = at.find(c.id);
    if (it != at.end()) {
      into[it->second] = std::move(c);
      continue;
    }
    // Recording the new id at once makes a repeat within the same page replace it instead of
    // adding a second copy.
    at[c.id] = into.size();
    into.push_back(std::move(c));
    ++added;
  }
  std::stable_sort(into.begin(), into.end(), before);
  return added;
}

Result<std::vector<repoComment>> listRepoComments(const HttpClient& client, const repoCommentsRequest& req) {
  // 0 or less becomes 1 and 200 becomes 50; the same value later tells whether a page was short.
  const int limit = std::clamp(req.limit, 1, repoCommentsPageLimit);
  std::vector<repoComment> out;
  std::size_t fetched = 0;
  for (int page = 1; page <= req.maxPages; ++page) {
    const std::string url = joinAPIURL(req.baseURL, "repos/" + req.repo + "/issues/comments") + "?" +
                            repoCommentsQuery(req.since, page, limit);
    auto resp = sendForgejoRequest(client, newGetRequest(url, req.token));
    if (!resp.ok()) return wrapError("reading comments of " + req.repo + ": ", resp.error());
    auto items = decodeRepoComments(resp->body);
    if (!items.ok()) return wrapError("reading comments of " + req.repo + ": ", items.error());
    // Taken before the merge, which moves the items away.
    const std::size_t got = items->size();
    fetched += got;
    const std::size_t added = mergeRepoComments(out, std::move(*items));
    // A server that ignores `page` repeats the same ids, so nothing new ends the loop.
    if (got == 0 || added == 0) return out;
    // A server whose MAX_RESPONSE_ITEMS is below our limit sends shorter
    // pages that are not the last: its count says when all are in.
    const auto total = totalCountHeader(*resp);
    // With a total of 120 and pages of 30, fetched goes 30, 60, 90, 120 and the fourth page ends
    // it; without the header the first page, shorter than 50, would.
    if (total ? static_cast<int64_t>(fetched) >= *total : got < static_cast<std::size_t>(limit)) return out;
  }
  return makeError("reading comments of " + req.repo + ": more than " + std::to_string(req.maxPages) +
                   " pages");
}

}  // namespace fenno
