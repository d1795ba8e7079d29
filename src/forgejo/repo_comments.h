#pragma once

// Every plain comment of a repository updated since a time: the record that
// sweeps read, so that a webhook that never arrived costs latency, not work.
//
// GET /api/v1/repos/{owner}/{repo}/issues/comments?since=&page=&limit= as
// Forgejo serves it: without `page` the limit is ignored and everything
// comes back; `limit` is capped (50 by default); `since` is RFC 3339 with an
// offset, inclusive and to the second, on the update time, so the boundary
// comment and edited ones come again; the order is (created, id); the web
// URLs `issue_url` and `pull_request_url` name the number, the one that
// does not apply is "".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/http_client.h"

namespace fenno {

struct repoComment {
  int64_t id = 0;
  std::string body;
  std::string user;  // login; empty for a deleted ("null") user
  Time createdAt;
  Time updatedAt;
  int64_t issue = 0;  // issue or pull-request number; 0 when neither URL names one
  bool pull = false;  // on a pull request
};

// The largest page Forgejo serves by default.
inline constexpr int repoCommentsPageLimit = 50;

// The query of one page: "since=2026-01-02T03%3A04%3A05%2B01%3A00&page=1&limit=50".
// The time goes in whole seconds (rounded down, so the filter stays inclusive).
std::string repoCommentsQuery(const Time& since, int page, int limit);
// One page of the list.
Result<std::vector<repoComment>> decodeRepoComments(std::string_view body);
// The number that ends a web URL ("https://h/o/r/issues/12" -> 12); 0 if none.
int64_t numberFromWebURL(std::string_view url);
// Adds a page to what was read: one copy per id (the later one: an edit),
// in (created, id) order. Returns how many ids were new.
std::size_t mergeRepoComments(std::vector<repoComment>& into, std::vector<repoComment> page);

struct repoCommentsRequest {
  std::string baseURL;  // Forgejo base URL, scheme included
  std::string token;
  std::string repo;  // owner/name
  Time since;
  int limit = repoCommentsPageLimit;  // per page; more than 50 is sent as 50
  int maxPages = 1000;                // a bound for a server that ignores paging
};
// Reads pages 1, 2, ... until a short page (or one with nothing new), and
// returns the comments in (created, id) order, each id once.
Result<std::vector<repoComment>> listRepoComments(const HttpClient& client, const repoCommentsRequest& req);

}  // namespace fenno
