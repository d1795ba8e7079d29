#pragma once

// Building and sending authenticated requests to the Forgejo REST API.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace fenno {

// "https://<host>/api/v1/<path>", one leading '/' of the path dropped.
std::string forgejoAPIURL(std::string_view host, std::string_view path);
// "<base>/api/v1/<path>": every trailing '/' of the base and one leading '/'
// of the path dropped.
std::string joinAPIURL(std::string_view baseURL, std::string_view path);

// Checks that `url` reads as a URL the server would take, before any
// request goes out (`the URL "..." is not valid: "%zz" is not a valid
// %-escape`).
Error checkRequestURL(const std::string& url);

// An authenticated GET: Authorization and Accept headers.
Result<HttpRequest> newGetRequest(const std::string& url, const std::string& token);
// An authenticated JSON POST with the given body; fails only when the URL
// does not parse.
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body);

// The limit for one whole exchange of the pull-request commands: 15
// seconds. `setting` (FENNO_FORGEJO_TIMEOUT_MS) may only lower it, so a test
// can see the limit at work without waiting for it; other values are ignored.
std::chrono::milliseconds forgejoToolTimeout(std::string_view setting);

// The client of the pull-request commands, with that limit.
const HttpClient& forgejoToolClient();

// Sends `req` (when it was built) with `client`. A status of 300 or more
// fails with "Forgejo returned HTTP %d: %s" and the trimmed body.
Result<HttpResponse> sendForgejoRequest(const HttpClient& client, const Result<HttpRequest>& req);

// GET under <base>/api/v1/ with the 15-second client. A status of 300 or
// more fails with "Forgejo returned HTTP %d: %s" and the trimmed body.
Result<std::string> forgejoGet(const std::string& baseURL, const std::string& path, const std::string& token);
// The same, with the whole answer (its headers too).
Result<HttpResponse> forgejoGetResponse(const std::string& baseURL, const std::string& path,
                                        const std::string& token);

struct forgejoPostResult {
  int status = 0;
  std::string body;
};
// POST under <base>/api/v1/ with the 15-second client; the status is the
// caller's to judge.
Result<forgejoPostResult> forgejoPost(const std::string& baseURL, const std::string& path,
                                      const std::string& token, std::string body);

// "Forgejo returned HTTP %d: %s" with the body trimmed of white space.
Error forgejoStatusError(int status, std::string_view body);

}  // namespace fenno
