#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace fenno {

// How a post went: no error, or the error and, when Forgejo answered, its
// HTTP status (0: no answer).
struct PostOutcome {
  Error error;
  int status = 0;
};

// Where acknowledgement comments go.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual PostOutcome PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
};

// True for an answer to a comment's POST that posting again cannot change:
// the issue or repository is gone (404, 410), the issue refuses our comments
// (403: locked, or its author blocked us), the repository is archived (423),
// or the request itself is refused (400, 422). Anything else (401, 429, 5xx,
// no answer) may pass later.
bool commentRefusedForGood(int status);

// Posts comments through the Forgejo REST API.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  PostOutcome PostComment(const std::string& repo, int64_t issue, const std::string& body) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const HttpClient> Client;
};

// True for a plain "owner/name" pair that Forgejo could have produced: both
// parts non-empty, made of letters, digits, '-', '_' and '.', and neither "."
// nor "..". Only such a repo is put into a URL called with our tokens.
bool isPlainRepo(std::string_view repo);

}  // namespace fenno
