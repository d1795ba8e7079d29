/*
 * Talks to a Sourcebot server over HTTPS and turns its JSON answers into structs and then into
 * text. A list or search call builds a request; one shared helper sends it, refuses statuses of
 * 300 and up, parses the body and passes the document to a decoder. The decoders descend from
 * document to file to chunk to match range, carrying a path so that a type error names the member
 * at fault, and the first error discards the whole answer. Absent objects and arrays are no error
 * and leave the defaults in place. The formatters work on the decoded structs alone.
 */
#include "codesearch/sourcebot.h"

#include <chrono>

#include <fmt/format.h>

#include "os/files.h"
#include "base/text.h"

namespace fenno {

namespace {

// The member as an object (null/absent: nullptr), or a type error naming
// its path under `path`.
Result<const Json*> objectMember(const Json& obj, std::string_view key, std::string_view path) {
  // There are three outcomes, so callers test the Result first and the pointer second: an error,
  // nullptr for nothing there, or a pointer into `obj` that is valid only while that document
  // lives.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (Error err = jsonExpectObject(*it, jsonPathMember(path, key))) return err;
  return &*it;
}

// The array form of objectMember: an absent or null member gives nullptr, which the callers treat
// as an empty list.
Result<const Json*> arrayMember(const Json& obj, std::string_view key, std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (Error err = jsonExpectArray(*it, jsonPathMember(path, key))) return err;
  return &*it;
}

// Reads a line number one level down: for key "start", {"start": {"lineNumber": 12}} gives 12.
// Without the inner object `out` is not touched, so the caller must set it beforehand; both
// callers start from 0.
Error decodeLineNumber(const Json& obj, std::string_view key, std::string_view path, int64_t& out) {
  auto sub = objectMember(obj, key, path);
  if (!sub.ok()) return sub.error();
  if (*sub == nullptr) return {};
  return jsonGet(**sub, "lineNumber", out, jsonPathMember(path, key));
}

// Fills `out` step by step, so after an error it can be half filled; decodeFile then drops the
// chunk and passes the error up.
Error decodeChunk(const Json& c, sourcebotChunk& out, std::string_view path) {
  if (Error err = jsonExpectObject(c, path)) return err;
  if (c.is_null()) return {};
  if (Error err = jsonGet(c, "content", out.Content, path)) return err;
  if (Error err = decodeLineNumber(c, "contentStart", path, out.ContentStartLine)) return err;
  auto ranges = arrayMember(c, "matchRanges", path);
  if (!ranges.ok()) return ranges.error();
  if (*ranges) {
    const std::string rangesPath = jsonPathMember(path, "matchRanges");
    for (std::size_t i = 0; i < (*ranges)->size(); ++i) {
      const Json& r = (**ranges)[i];
      const std::string at = jsonPathItem(rangesPath, i);
      // Declared inside the loop so that each range starts from 0; otherwise a range without a
      // start would repeat the line of the one before.
      int64_t line = 0;
      if (Error err = jsonExpectObject(r, at)) return err;
      if (!r.is_null()) {
        if (Error err = decodeLineNumber(r, "start", at, line)) return err;
      }
      // Pushed for a range without a start as well, so the list stays in step with matchRanges:
      // starts of 12, none and 15 give 12, 0, 15.
      out.MatchStartLines.push_back(line);
    }
  }
  return {};
}

// The name sits in an object, under its "text" member, while repository, language and URL are
// plain members. A file without that object keeps an empty name and is still returned.
Error decodeFile(const Json& f, sourcebotFile& out, std::string_view path) {
  if (Error err = jsonExpectObject(f, path)) return err;
  if (f.is_null()) return {};
  auto name = objectMember(f, "fileName", path);
  if (!name.ok()) return name.error();
  if (*name) {
    if (Error err = jsonGet(**name, "text", out.FileName, jsonPathMember(path, "fileName"))) return err;
  }
  if (Error err = jsonGet(f, "repository", out.Repository, path)) return err;
  if (Error err = jsonGet(f, "language", out.Language, path)) return err;
  if (Error err = jsonGet(f, "webUrl", out.WebURL, path)) return err;
  auto chunks = arrayMember(f, "chunks", path);
  if (!chunks.ok()) return chunks.error();
  if (*chunks) {
    const std::string chunksPath = jsonPathMember(path, "chunks");
    for (std::size_t i = 0; i < (*chunks)->size(); ++i) {
      sourcebotChunk chunk;
      if (Error err = decodeChunk((**chunks)[i], chunk, jsonPathItem(chunksPath, i))) return err;
      out.Chunks.push_back(std::move(chunk));
    }
  }
  return {};
}

// T appears only in the return type, so callers must name it; Decode is deduced. The decoder takes
// the parsed document and returns a Result<T>.
template <class T, class Decode>
Result<T> sourcebotRequest(const HttpRequest& req, Decode decode) {
  auto resp = sourcebotClient().send(req);
  if (!resp.ok()) return resp.error();
  // Tested before parsing, since the body of a failed request need not be JSON. A 302 that gets
  // this far is an error just as a 404 is.
  if (resp->status >= 300) {
    return makeError(fmt::format("Sourcebot returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parsing response: ", parsed.error());
  auto decoded = decode(*parsed);
  if (!decoded.ok()) return wrapError("parsing response: ", decoded.error());
  // Moved to spare a copy of the whole list. The structs own their strings, so they outlive the
  // parsed document.
  return std::move(*decoded);
}

}  // namespace

// Query "foo" without repos and with matches 0 gives only {"query":"foo"}; matches 5 adds
// "matches":5.
Json sourcebotSearchRequestJSON(const sourcebotSearchRequest& req) {
  Json j = Json::object();
  j["query"] = req.Query;
  if (!req.Repos.empty()) j["repos"] = req.Repos;
  if (req.Matches != 0) j["matches"] = req.Matches;
  return j;
}

// The environment wins over the file, and its value is used exactly as it stands. File content is
// trimmed, because a final newline would otherwise end up in the Authorization header; a file of
// blanks counts as no token.
Result<std::string> resolveSourcebotToken() {
  std::string token = getenvString("SOURCEBOT_TOKEN");
  if (!token.empty()) return token;
  std::string home = getenvString("HOME");
  // Without HOME the file is skipped, as the path would otherwise start at the root directory.
  if (!home.empty()) {
    // A missing or unreadable file just means no token from it.
    auto content = readWholeFile(home + "/.config/fenno/sourcebot-token");
    if (content.ok()) {
      token = trimSpace(*content);
      if (!token.empty()) return token;
    }
  }
  return makeError(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/fenno/sourcebot-token");
}

HttpClient sourcebotClient() { return HttpClient(std::chrono::seconds(15)); }

// Each array element adds one entry, in order, and an entry whose members can't be read fails the
// whole list.
Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(const Json& doc) {
  std::vector<sourcebotRepo> repos;
  if (Error err = jsonExpectArray(doc)) return err;
  if (doc.is_null()) return repos;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& r = doc[i];
    const std::string at = jsonPathItem("", i);
    sourcebotRepo repo;
    if (Error err = jsonExpectObject(r, at)) return err;
    if (!r.is_null()) {
      // The string members share one loop over key and target pairs. repoId is read apart because
      // its target is an int64_t, and an initializer list needs pairs of one type.
      for (auto [key, target] :
           {std::pair{"repoName", &repo.RepoName}, std::pair{"repoDisplayName", &repo.RepoDisplayName},
            std::pair{"codeHostType", &repo.CodeHostType}, std::pair{"webUrl", &repo.WebURL},
            std::pair{"indexedAt", &repo.IndexedAt}}) {
        if (Error err = jsonGet(r, key, *target, at)) return err;
      }
      if (Error err = jsonGet(r, "repoId", repo.RepoID, at)) return err;
    }
    repos.push_back(std::move(repo));
  }
  return repos;
}

// The totals are copied from "stats", not counted from the files, so they stay 0 when it is absent
// and may differ from the number of files listed.
Result<sourcebotSearchResponse> decodeSourcebotSearch(const Json& doc) {
  sourcebotSearchResponse out;
  if (Error err = jsonExpectObject(doc)) return err;
  if (doc.is_null()) return out;
  auto files = arrayMember(doc, "files", "");
  if (!files.ok()) return files.error();
  if (*files) {
    for (std::size_t i = 0; i < (*files)->size(); ++i) {
      sourcebotFile file;
      if (Error err = decodeFile((**files)[i], file, jsonPathItem("files", i))) return err;
      out.Files.push_back(std::move(file));
    }
  }
  auto stats = objectMember(doc, "stats", "");
  if (!stats.ok()) return stats.error();
  if (*stats) {
    if (Error err = jsonGet(**stats, "totalMatchCount", out.TotalMatchCount, "stats")) return err;
    if (Error err = jsonGet(**stats, "fileCount", out.FileCount, "stats")) return err;
  }
  return out;
}

// The host goes into the URL as given; both commands run checkHostFlag on it beforehand.
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& host, const std::string& token) {
  HttpRequest req;
  req.method = "GET";
  req.url = "https://" + host + "/api/repos";
  req.headers = {{"Authorization", "Bearer " + token}};
  return sourcebotRequest<std::vector<sourcebotRepo>>(req, decodeSourcebotRepos);
}

Result<sourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos, int64_t matches) {
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + host + "/api/search";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The braces fill sourcebotSearchRequest by position, so this line depends on the order of its
  // members.
  req.body = jsonEncode(sourcebotSearchRequestJSON({query, repos, matches}));
  return sourcebotRequest<sourcebotSearchResponse>(req, decodeSourcebotSearch);
}

std::string formatSourcebotRepos(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const auto& r : repos) out += padRight(r.RepoName, 50) + "  " + r.WebURL + "\n";
  return out;
}

// "No results" depends on the file list alone, whatever the totals say.
std::string formatSourcebotSearch(const sourcebotSearchResponse& resp) {
  if (resp.Files.empty()) return "No results.\n";
  std::string out = fmt::format("# {} match(es) across {} file(s)\n\n", resp.TotalMatchCount, resp.FileCount);
  for (const auto& f : resp.Files) {
    out += fmt::format("## {}  [{}]\n", f.FileName, f.Repository);
    if (!f.WebURL.empty()) out += "   " + f.WebURL + "\n";
    for (const auto& c : f.Chunks) {
      // Must stay the same rule as chunkLine in the commands, whose JSON help promises the label
      // shown here.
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
