/*
 * Puts code search on the command line. The setup step declares flags that write into one shared
 * options object, and the run callbacks later read that object. Each run checks the host, finds a
 * token, makes one request and prints the answer as JSON or as text, and an error at one step ends
 * the command before anything is printed. Requests, decoding and the text layouts come from the
 * Sourcebot client; the JSON shapes for scripts are built here.
 */
#include "codesearch/commands.h"

#include <memory>

#include <fmt/format.h>

#include "settings/defaults.h"
#include "base/log.h"
#include "codesearch/sourcebot.h"
#include "shell/output.h"

namespace fenno {

namespace {

// Both commands share one object. Each has its own format field, so the two flags named format
// never write to the same string.
struct codesearchOptions {
  std::string host;
  std::vector<std::string> repos;
  // The 5 is written again where the flag is declared; change the two together.
  int matches = 5;
  std::string reposFormat;
  std::string searchFormat;
};

// The keys are listed in the help text of `repos`, so a renamed key must change there too. An
// empty list gives an empty array, where the text form prints a sentence.
Json reposJson(const std::vector<sourcebotRepo>& repos) {
  Json list = Json::array();
  for (const auto& r : repos) {
    Json j = Json::object();
    j["repo_id"] = r.RepoID;
    j["repo_name"] = r.RepoName;
    j["repo_display_name"] = r.RepoDisplayName;
    j["code_host_type"] = r.CodeHostType;
    j["web_url"] = r.WebURL;
    j["indexed_at"] = r.IndexedAt;
    list.push_back(std::move(j));
  }
  return list;
}

// The line a chunk is labelled with: its first match, else where it starts.
int64_t chunkLine(const sourcebotChunk& c) {
  return c.MatchStartLines.empty() ? c.ContentStartLine : c.MatchStartLines.front();
}

Json searchJson(const sourcebotSearchResponse& resp) {
  Json list = Json::array();
  for (const auto& f : resp.Files) {
    Json chunks = Json::array();
    for (const auto& c : f.Chunks) {
      Json j = Json::object();
      j["line"] = chunkLine(c);
      j["content_start_line"] = c.ContentStartLine;
      j["match_start_lines"] = c.MatchStartLines;
      j["content"] = c.Content;
      chunks.push_back(std::move(j));
    }
    Json j = Json::object();
    j["file_name"] = f.FileName;
    j["repository"] = f.Repository;
    j["language"] = f.Language;
    j["web_url"] = f.WebURL;
    j["chunks"] = std::move(chunks);
    list.push_back(std::move(j));
  }
  return list;
}

// A host that checkHostFlag rejects ends the command before the token is read or sent.
Error runCodesearchRepos(const codesearchOptions& opts) {
  if (auto err = checkHostFlag(opts.host)) return err;
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.error();
  auto repos = sourcebotListRepos(opts.host, *token);
  if (!repos.ok()) return repos.error();
  if (wantsJson(opts.reposFormat)) {
    printJson(reposJson(*repos));
    return {};
  }
  stdoutWrite(formatSourcebotRepos(*repos));
  return {};
}

// With --matches 0 the request carries no limit, because sourcebotSearchRequestJSON leaves a zero
// out.
Error runCodesearchSearch(const codesearchOptions& opts, const std::string& query) {
  if (auto err = checkHostFlag(opts.host)) return err;
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.error();
  auto resp = sourcebotSearch(opts.host, *token, query, opts.repos, opts.matches);
  if (!resp.ok()) return resp.error();
  if (wantsJson(opts.searchFormat)) {
    printJson(searchJson(*resp));
    return {};
  }
  stdoutWrite(formatSourcebotSearch(*resp));
  return {};
}

}  // namespace

// The flags get raw pointers into opts; the run callbacks hold the shared_ptr copies that keep it
// alive after this function returns.
void addCodesearchCommands(cli::Command& root) {
  auto opts = std::make_shared<codesearchOptions>();
  cli::Command& group = root.add("codesearch", "Search code via Sourcebot");
  group.persistentString("host", &opts->host, defaultSourcebotHost(), "Sourcebot hostname");

  cli::Command& repos = group.add("repos", "List repositories indexed by Sourcebot");
  repos.args = cli::ArgRule::none();
  repos.longHelp =
      "List repositories indexed by Sourcebot.\n\n"
      "With --format json it prints one JSON array of objects with the keys\n"
      "repo_id, repo_name (the name --repo of search takes), repo_display_name,\n"
      "code_host_type, web_url and indexed_at.";
  repos.flagString("format", &opts->reposFormat, "table", formatFlagHelp);
  repos.flagValues("format", {"table", "json"});
  repos.run = [opts](cli::Invocation&) { return runCodesearchRepos(*opts); };

  cli::Command& search = group.add("search <query>", "Search code across indexed repositories");
  // This rule is what makes args.at(0) in the callback valid. A query of several words must be
  // quoted in the shell.
  search.args = cli::ArgRule::exactly(1);
  // The text is a format string: a literal brace added to it must be doubled.
  search.longHelp = fmt::format(
      "Search code across repositories indexed by Sourcebot (Zoekt).\n"
      "\n"
      "Token is read from SOURCEBOT_TOKEN or ~/.config/fenno/sourcebot-token.\n"
      "\n"
      "Examples:\n"
      "  fenno codesearch search \"func main\"\n"
      "  fenno codesearch search \"resolveForgejoToken\" --repo {}/pelmark/fenno\n"
      "  fenno codesearch search \"TODO\" --matches 20\n"
      "\n"
      "With --format json it prints one JSON array of the matching files, each an\n"
      "object with the keys file_name, repository, language, web_url and chunks:\n"
      "an array of objects with line (the line the table labels the chunk with),\n"
      "content_start_line, match_start_lines and content (the whole text).",
      defaultForgejoHost());
  search.flagStringArray("repo", &opts->repos, "restrict search to this repo (may be repeated)");
  search.flagInt("matches", &opts->matches, 5, "max matching chunks per file");
  search.flagString("format", &opts->searchFormat, "table", formatFlagHelp);
  search.flagValues("format", {"table", "json"});
  search.run = [opts](cli::Invocation& inv) { return runCodesearchSearch(*opts, inv.args.at(0)); };
}

}  // namespace fenno
