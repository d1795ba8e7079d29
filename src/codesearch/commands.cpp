#include "codesearch/commands.h"

#include <memory>

#include <fmt/format.h>

#include "base/defaults.h"
#include "base/log.h"
#include "codesearch/sourcebot.h"

namespace fenno {

namespace {

struct codesearchOptions {
  std::string host;
  std::vector<std::string> repos;
  int matches = 5;
};

Error runCodesearchRepos(const codesearchOptions& opts) {
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.error();
  auto repos = sourcebotListRepos(opts.host, *token);
  if (!repos.ok()) return repos.error();
  stdoutWrite(formatSourcebotRepos(*repos));
  return {};
}

Error runCodesearchSearch(const codesearchOptions& opts, const std::string& query) {
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.error();
  auto resp = sourcebotSearch(opts.host, *token, query, opts.repos, opts.matches);
  if (!resp.ok()) return resp.error();
  stdoutWrite(formatSourcebotSearch(*resp));
  return {};
}

}  // namespace

void addCodesearchCommands(cli::Command& root) {
  auto opts = std::make_shared<codesearchOptions>();
  cli::Command& group = root.add("codesearch", "Search code via Sourcebot");
  group.persistentString("host", &opts->host, defaultSourcebotHost(), "Sourcebot hostname");

  cli::Command& repos = group.add("repos", "List repositories indexed by Sourcebot");
  repos.args = cli::ArgRule::none();
  repos.run = [opts](cli::Invocation&) { return runCodesearchRepos(*opts); };

  cli::Command& search = group.add("search <query>", "Search code across indexed repositories");
  search.args = cli::ArgRule::exactly(1);
  search.longHelp = fmt::format(
      "Search code across repositories indexed by Sourcebot (Zoekt).\n"
      "\n"
      "Token is read from SOURCEBOT_TOKEN or ~/.config/fenno/sourcebot-token.\n"
      "\n"
      "Examples:\n"
      "  fenno codesearch search \"func main\"\n"
      "  fenno codesearch search \"resolveForgejoToken\" --repo {}/pelmark/fenno\n"
      "  fenno codesearch search \"TODO\" --matches 20",
      defaultForgejoHost());
  search.flagStringArray("repo", &opts->repos, "restrict search to this repo (may be repeated)");
  search.flagInt("matches", &opts->matches, 5, "max matching chunks per file");
  search.run = [opts](cli::Invocation& inv) { return runCodesearchSearch(*opts, inv.args.at(0)); };
}

}  // namespace fenno
