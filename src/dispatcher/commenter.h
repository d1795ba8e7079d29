#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace fenno {

// Where acknowledgement comments go.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Error PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
};

// Posts comments through the Forgejo REST API.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  Error PostComment(const std::string& repo, int64_t issue, const std::string& body) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const HttpClient> Client;
};

// True for a plain "owner/name" pair that Forgejo could have produced: both
// parts non-empty, made of letters, digits, '-', '_' and '.', and neither "."
// nor "..". Only such a repo is put into a URL called with our tokens.
bool isPlainRepo(std::string_view repo);

}  // namespace fenno
