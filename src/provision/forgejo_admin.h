#pragma once

#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "base/json.h"

namespace fenno {

// A status and a body, whatever the status: callers judge it.
struct adminResponse {
  int status = 0;
  std::string body;
};

// A Forgejo REST client acting with an administrator's token.
class forgejoAdminClient {
 public:
  forgejoAdminClient(std::string baseURL, std::string token);

  const std::string& baseURL() const { return baseURL_; }

  // Request with the admin token; `body` null sends none.
  Result<adminResponse> doRequest(const std::string& method, const std::string& path, const Json* body) const;
  // Request with HTTP basic authentication instead of the admin token.
  Result<adminResponse> doBasicAuth(const std::string& method, const std::string& path, const std::string& user,
                                    const std::string& password, const Json* body) const;

  Result<bool> userExists(const std::string& username) const;
  Error createUser(const std::string& username, const std::string& email) const;
  Error setPassword(const std::string& username, const std::string& password) const;
  Result<std::string> generateToken(const std::string& username, const std::string& password) const;
  Error addCollaborator(const std::string& owner, const std::string& repo, const std::string& username) const;

 private:
  Result<adminResponse> send(const std::string& method, const std::string& path, const std::string& authorization,
                             const Json* body) const;

  std::string baseURL_;
  std::string token_;
  HttpClient http_;
};

// Base URL "https://" + host, every trailing "/" removed.
forgejoAdminClient newForgejoAdminClient(const std::string& host, const std::string& token);

}  // namespace fenno
