#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "base/json.h"

namespace fenno {

struct sourcebotSearchRequest {
  std::string Query;
  std::vector<std::string> Repos;  // left out when empty
  int64_t Matches = 0;             // left out when 0
};
// The request as JSON: query, repos, matches, in that order.
Json sourcebotSearchRequestJSON(const sourcebotSearchRequest& req);

struct sourcebotRepo {
  int64_t RepoID = 0;
  std::string RepoName;
  std::string RepoDisplayName;
  std::string CodeHostType;
  std::string WebURL;
  std::string IndexedAt;
};

struct sourcebotChunk {
  std::string Content;
  int64_t ContentStartLine = 0;
  std::vector<int64_t> MatchStartLines;  // start.lineNumber of each match range
};

struct sourcebotFile {
  std::string FileName;  // fileName.text
  std::string Repository;
  std::string Language;
  std::string WebURL;
  std::vector<sourcebotChunk> Chunks;
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> Files;
  int64_t TotalMatchCount = 0;
  int64_t FileCount = 0;
};

// SOURCEBOT_TOKEN, else ~/.config/fenno/sourcebot-token (trimmed).
Result<std::string> resolveSourcebotToken();
// A client with a 15-second limit per request.
HttpClient sourcebotClient();

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& host, const std::string& token);
Result<sourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query, const std::vector<std::string>& repos,
                                                int64_t matches);

// Decoders of the answers (exposed for tests).
Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(const Json& doc);
Result<sourcebotSearchResponse> decodeSourcebotSearch(const Json& doc);

// The printed forms of the two commands.
std::string formatSourcebotRepos(const std::vector<sourcebotRepo>& repos);
std::string formatSourcebotSearch(const sourcebotSearchResponse& resp);

}  // namespace fenno
