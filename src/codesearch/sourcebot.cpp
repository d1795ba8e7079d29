#include "codesearch/sourcebot.h"

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace fenno {

namespace {

// Go-like type error for a member that holds the wrong kind of value.
Error sourcebotTypeError(const Json& v, std::string_view field, std::string_view type) {
  return makeError(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                               v.is_boolean() ? "bool" : v.type_name(), field, type));
}

// The member as an object (null/absent: nullptr), or a type error.
Result<const Json*> objectMember(const Json& obj, std::string_view key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return sourcebotTypeError(*it, field, "object");
  return &*it;
}

Result<const Json*> arrayMember(const Json& obj, std::string_view key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) return sourcebotTypeError(*it, field, "array");
  return &*it;
}

Error decodeLineNumber(const Json& obj, std::string_view key, std::string_view field, int64_t& out) {
  auto sub = objectMember(obj, key, field);
  if (!sub.ok()) return sub.error();
  if (*sub == nullptr) return {};
  return jsonGet(**sub, "lineNumber", out);
}

Error decodeChunk(const Json& c, sourcebotChunk& out) {
  if (c.is_null()) return {};
  if (!c.is_object()) return sourcebotTypeError(c, "sourcebotFile.chunks", "sourcebotChunk");
  if (Error err = jsonGet(c, "content", out.Content)) return err;
  if (Error err = decodeLineNumber(c, "contentStart", "sourcebotChunk.contentStart", out.ContentStartLine)) return err;
  auto ranges = arrayMember(c, "matchRanges", "sourcebotChunk.matchRanges");
  if (!ranges.ok()) return ranges.error();
  if (*ranges) {
    for (const Json& r : **ranges) {
      int64_t line = 0;
      if (!r.is_null()) {
        if (!r.is_object()) return sourcebotTypeError(r, "sourcebotChunk.matchRanges", "matchRange");
        if (Error err = decodeLineNumber(r, "start", "matchRange.start", line)) return err;
      }
      out.MatchStartLines.push_back(line);
    }
  }
  return {};
}

Error decodeFile(const Json& f, sourcebotFile& out) {
  if (f.is_null()) return {};
  if (!f.is_object()) return sourcebotTypeError(f, "sourcebotSearchResponse.files", "sourcebotFile");
  auto name = objectMember(f, "fileName", "sourcebotFile.fileName");
  if (!name.ok()) return name.error();
  if (*name) {
    if (Error err = jsonGet(**name, "text", out.FileName)) return err;
  }
  if (Error err = jsonGet(f, "repository", out.Repository)) return err;
  if (Error err = jsonGet(f, "language", out.Language)) return err;
  if (Error err = jsonGet(f, "webUrl", out.WebURL)) return err;
  auto chunks = arrayMember(f, "chunks", "sourcebotFile.chunks");
  if (!chunks.ok()) return chunks.error();
  if (*chunks) {
    for (const Json& c : **chunks) {
      sourcebotChunk chunk;
      if (Error err = decodeChunk(c, chunk)) return err;
      out.Chunks.push_back(std::move(chunk));
    }
  }
  return {};
}

template <class T, class Decode>
Result<T> sourcebotRequest(const HttpRequest& req, Decode decode) {
  auto resp = sourcebotClient().send(req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) {
    return makeError(fmt::format("Sourcebot returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parsing response: ", parsed.error());
  auto decoded = decode(*parsed);
  if (!decoded.ok()) return wrapError("parsing response: ", decoded.error());
  return std::move(*decoded);
}

}  // namespace

Json sourcebotSearchRequestJSON(const sourcebotSearchRequest& req) {
  Json j = Json::object();
  j["query"] = req.Query;
  if (!req.Repos.empty()) j["repos"] = req.Repos;
  if (req.Matches != 0) j["matches"] = req.Matches;
  return j;
}

Result<std::string> resolveSourcebotToken() {
  std::string token = getenvString("SOURCEBOT_TOKEN");
  if (!token.empty()) return token;
  std::string home = getenvString("HOME");
  if (!home.empty()) {
    // A missing or unreadable file just means no token from it.
    auto content = readWholeFile(home + "/.config/fenno/sourcebot-token");
    if (content.ok()) {
      token = trimSpace(*content);
      if (!token.empty()) return token;
    }
  }
  return makeError("no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/fenno/sourcebot-token");
}

HttpClient sourcebotClient() { return HttpClient(std::chrono::seconds(15)); }

Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(const Json& doc) {
  std::vector<sourcebotRepo> repos;
  if (doc.is_null()) return repos;
  if (!doc.is_array()) {
    return makeError(fmt::format("json: cannot unmarshal {} into Go value of type []sourcebotRepo", doc.type_name()));
  }
  for (const Json& r : doc) {
    sourcebotRepo repo;
    if (!r.is_null()) {
      if (!r.is_object()) return sourcebotTypeError(r, "[]sourcebotRepo", "sourcebotRepo");
      for (auto [key, target] : {std::pair{"repoName", &repo.RepoName}, std::pair{"repoDisplayName", &repo.RepoDisplayName},
                                 std::pair{"codeHostType", &repo.CodeHostType}, std::pair{"webUrl", &repo.WebURL},
                                 std::pair{"indexedAt", &repo.IndexedAt}}) {
        if (Error err = jsonGet(r, key, *target)) return err;
      }
      if (Error err = jsonGet(r, "repoId", repo.RepoID)) return err;
    }
    repos.push_back(std::move(repo));
  }
  return repos;
}

Result<sourcebotSearchResponse> decodeSourcebotSearch(const Json& doc) {
  sourcebotSearchResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return makeError(
        fmt::format("json: cannot unmarshal {} into Go value of type sourcebotSearchResponse", doc.type_name()));
  }
  auto files = arrayMember(doc, "files", "sourcebotSearchResponse.files");
  if (!files.ok()) return files.error();
  if (*files) {
    for (const Json& f : **files) {
      sourcebotFile file;
      if (Error err = decodeFile(f, file)) return err;
      out.Files.push_back(std::move(file));
    }
  }
  auto stats = objectMember(doc, "stats", "sourcebotSearchResponse.stats");
  if (!stats.ok()) return stats.error();
  if (*stats) {
    if (Error err = jsonGet(**stats, "totalMatchCount", out.TotalMatchCount)) return err;
    if (Error err = jsonGet(**stats, "fileCount", out.FileCount)) return err;
  }
  return out;
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& host, const std::string& token) {
  HttpRequest req;
  req.method = "GET";
  req.url = "https://" + host + "/api/repos";
  req.headers = {{"Authorization", "Bearer " + token}};
  return sourcebotRequest<std::vector<sourcebotRepo>>(req, decodeSourcebotRepos);
}

Result<sourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query, const std::vector<std::string>& repos,
                                                int64_t matches) {
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + host + "/api/search";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = jsonEncode(sourcebotSearchRequestJSON({query, repos, matches}));
  return sourcebotRequest<sourcebotSearchResponse>(req, decodeSourcebotSearch);
}

std::string formatSourcebotRepos(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const auto& r : repos) out += padRight(r.RepoName, 50) + "  " + r.WebURL + "\n";
  return out;
}

std::string formatSourcebotSearch(const sourcebotSearchResponse& resp) {
  if (resp.Files.empty()) return "No results.\n";
  std::string out = fmt::format("# {} match(es) across {} file(s)\n\n", resp.TotalMatchCount, resp.FileCount);
  for (const auto& f : resp.Files) {
    out += fmt::format("## {}  [{}]\n", f.FileName, f.Repository);
    if (!f.WebURL.empty()) out += "   " + f.WebURL + "\n";
    for (const auto& c : f.Chunks) {
      int64_t line = c.MatchStartLines.empty() ? c.ContentStartLine : c.MatchStartLines.front();
      std::string_view content = c.Content;
      while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
      out += fmt::format("   L{}: {}\n", line, content);
    }
    out += "\n";
  }
  return out;
}

}  // namespace fenno
