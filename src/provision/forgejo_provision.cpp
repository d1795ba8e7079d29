/*
 * Gives each named slot a Forgejo account and a fresh API token, then prints the results.
 * addForgejoProvisionCommands() binds the flags to one options object and hands it to
 * runForgejoProvision(), which checks the input, picks an admin token and takes the slots one
 * after another through a single admin client. The steps for a slot build on each other: the
 * account must exist before its password is set, and the password must be set before a token is
 * requested with it. An error from the server ends the run, while a failed credentials save only
 * warns.
 */
#include "provision/forgejo_provision.h"

#include <memory>

#include <fmt/format.h>

#include "settings/defaults.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "provision/forgejo_admin.h"
#include "provision/naming.h"
#include "provision/password.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

namespace {

// One --repo value cut at its slash, kept so that the grants for each slot need no further
// parsing.
struct forgejoRepoRef {
  std::string owner;
  std::string name;
};

constexpr const char* forgejoProvisionLongHelp =
    "Creates a Forgejo user for each named slot (if it does not already exist),\n"
    "generates a new API token, and optionally grants write access to repositories.\n"
    "\n"
    "With --operator, usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-tmv-1 for fenno-slot-1 with --operator tmv).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "Existing users are left untouched; only a new token is generated.\n"
    "\n"
    "Use --repo to grant write collaborator access to a repository (repeatable).\n"
    "Use --save to write tokens to ~/.config/fenno/credentials.json so that\n"
    "fenno subcommands discover them automatically.\n"
    "\n"
    "Examples:\n"
    "  fenno forgejo provision \\\n"
    "    --operator tmv \\\n"
    "    --slot fenno-slot-1 --slot fenno-slot-2 --slot fenno-slot-3 --slot fenno-slot-4 \\\n"
    "    --repo pelmark/fenno \\\n"
    "    --save\n"
    "\n"
    "  # Emit shell-eval-able export lines:\n"
    "  fenno forgejo provision --operator tmv --slot fenno-slot-1 --format shell";

}  // namespace

// The json form uses the capitalized keys Slot, Username, Token and Created, and the shell form
// writes one "--slot-token SLOT=TOKEN" line per result. Any other format value falls through to
// the table instead of failing.
std::string formatForgejoProvisionResults(const std::vector<forgejoProvisionResult>& results,
                                          const std::string& format) {
  std::string out;
  if (format == "json") {
    Json arr = Json::array();
    for (const auto& r : results) {
      arr.push_back({{"Slot", r.Slot}, {"Username", r.Username}, {"Token", r.Token}, {"Created", r.Created}});
    }
    return jsonEncodeIndent(arr) + "\n";
  }
  if (format == "shell") {
    for (const auto& r : results) out += "--slot-token " + r.Slot + "=" + r.Token + "\n";
    return out;
  }
  // Columns of 20, 30 and 8 with a space after each put the token at column 62 when the values
  // fit. The token goes last and unpadded, so its length shifts nothing.
  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return padRight(a, 20) + " " + padRight(b, 30) + " " + padRight(c, 8) + " " + std::string(d) + "\n";
  };
  out += row("SLOT", "USERNAME", "CREATED", "TOKEN");
  out += std::string(90, '-') + "\n";
  for (const auto& r : results) out += row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
  return out;
}

Error runForgejoProvision(const forgejoProvisionOptions& opts) {
  if (opts.slots.empty()) return makeError("at least one --slot is required");
  if (auto err = checkHostFlag(opts.host)) return err;

  std::string token = opts.adminToken;
  // An explicit --admin-token wins; the lookup by host runs only without one, and only after the
  // host has passed its check.
  if (token.empty()) {
    auto resolved = resolveToken(opts.host);
    if (!resolved.ok()) {
      return wrapError("no Forgejo token: ", resolved.error(),
                       " (set --admin-token or FORGEJO_TOKEN, or configure tea)");
    }
    token = *resolved;
  }
  forgejoAdminClient client = newForgejoAdminClient(opts.host, token);

  // Every --repo is checked before the server is touched.
  std::vector<forgejoRepoRef> repos;
  for (const auto& r : opts.repos) {
    // The cut is at the first slash: "pelmark/fenno" has it at index 7, giving owner "pelmark" and
    // name "fenno".
    auto slash = r.find('/');
    if (slash == std::string::npos)
      return makeError(fmt::format("--repo {} must be in owner/repo format", quote(r)));
    repos.push_back({r.substr(0, slash), r.substr(slash + 1)});
  }

  std::vector<forgejoProvisionResult> results;
  for (const auto& slot : opts.slots) {
    std::string username = slotUsername(opts.op, slot);
    std::string email = username + "@" + opts.emailDomain;

    auto exists = client.userExists(username);
    if (!exists.ok()) return wrapError(fmt::format("checking user {}: ", quote(username)), exists.error());
    // The lookup result is kept after this branch, because the Created flag of the result is
    // derived from it.
    if (!*exists) {
      if (Error err = client.createUser(username, email)) {
        return wrapError(fmt::format("creating user {}: ", quote(username)), err);
      }
    }

    // generateToken() needs the user's own password, and that of an existing account is not known
    // here. So each run sets a new random one, for existing accounts as well as new ones, uses it
    // once below and leaves it out of the results.
    auto password = randomPassword();
    if (!password.ok())
      return wrapError(fmt::format("setting password for {}: ", quote(username)), password.error());
    if (Error err = client.setPassword(username, *password)) {
      return wrapError(fmt::format("setting password for {}: ", quote(username)), err);
    }
    auto newToken = client.generateToken(username, *password);
    if (!newToken.ok())
      return wrapError(fmt::format("generating token for {}: ", quote(username)), newToken.error());

    // Every slot gets every repository, so 4 slots and 2 repositories make 8 calls. A failed grant
    // returns before this slot's result is recorded.
    for (const auto& repo : repos) {
      if (Error err = client.addCollaborator(repo.owner, repo.name, username)) {
        return wrapError(fmt::format("granting {} access to {}/{}: ", quote(username), repo.owner, repo.name),
                         err);
      }
    }

    results.push_back({slot, username, *newToken, !*exists});

    if (opts.save) {
      // The last two arguments stay empty here; the Matrix command fills those and leaves this
      // pair empty. A failure is only a warning because the token is still part of the printed
      // results.
      if (Error err = saveSlotCredentials(slot, *newToken, username, "", "")) {
        stderrWrite(fmt::format("warning: could not save credentials for {}: {}\n", slot, err.message()));
      }
    }
  }

  // Printed once, after the last slot, so that json output is one complete array. Warnings go to
  // stderr and do not mix with it.
  stdoutWrite(formatForgejoProvisionResults(results, opts.format));
  return {};
}

void addForgejoProvisionCommands(cli::Command& root) {
  cli::Command& group = root.add("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  cli::Command& cmd =
      group.add("provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd.longHelp = forgejoProvisionLongHelp;

  // The flags hold pointers into this object, and the run callback's copy of the shared pointer
  // keeps it alive after this function returns.
  auto opts = std::make_shared<forgejoProvisionOptions>();
  cmd.flagString("host", &opts->host, defaultForgejoHost(), "Forgejo hostname");
  cmd.flagString("admin-token", &opts->adminToken, "",
                 "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  cmd.flagStringArray("slot", &opts->slots, "Slot name to provision (repeatable, e.g. fenno-slot-1)");
  cmd.flagString("operator", &opts->op, "",
                 "Operator prefix for username derivation (e.g. tmv → claude-tmv-N)");
  cmd.flagStringArray("repo", &opts->repos,
                      "Grant write access to this repo (repeatable, format: owner/repo)");
  cmd.flagString("email-domain", &opts->emailDomain, defaultEmailDomain(),
                 "Domain for bot account email addresses");
  cmd.flagString("format", &opts->format, "table", "Output format: table, shell, json");
  cmd.flagValues("format", {"table", "shell", "json"});
  cmd.flagBool("save", &opts->save, false, "Save tokens to ~/.config/fenno/credentials.json");
  cmd.run = [opts](cli::Invocation&) { return runForgejoProvision(*opts); };
}

}  // namespace fenno
