/*
 * Gives each named slot, and on request a dispatcher, a Matrix account and a new access token,
 * then prints them all. runMatrixProvision() checks the options, works out the names and calls
 * provisionMatrixAccount() once per account; that function registers the user, issues the token
 * and appends to a shared result list. The list is formatted only after the last account, so the
 * first registration or token error ends the run without a printed result. A failed credentials
 * save only warns.
 */
#include "provision/matrix_provision.h"

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "settings/defaults.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "provision/mas.h"
#include "provision/naming.h"
#include "shell/credentials.h"

namespace fenno {

namespace {

constexpr const char* matrixProvisionLongHelp =
    "Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and\n"
    "issues a new compatibility access token for each.\n"
    "\n"
    "With --operator, slot usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-tmv-1 for fenno-slot-1 with --operator tmv).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "With --dispatcher, also provisions a dispatcher account named\n"
    "claude-<operator>-dispatcher. Its token is saved under the key\n"
    "\"fenno-dispatcher\" in credentials.json and is auto-discovered by\n"
    "fenno dispatcher run.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued.\n"
    "\n"
    "Use --save to write tokens to ~/.config/fenno/credentials.json so that\n"
    "fenno subcommands (matrix-send, matrix-read, dispatcher run, etc.) discover\n"
    "them automatically.\n"
    "\n"
    "Requires kubectl access to the cluster with exec permissions on the matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  fenno matrix provision \\\n"
    "    --operator tmv \\\n"
    "    --slot fenno-slot-1 --slot fenno-slot-2 --slot fenno-slot-3 --slot fenno-slot-4 \\\n"
    "    --dispatcher \\\n"
    "    --save\n"
    "\n"
    "  fenno matrix provision --operator tmv --slot fenno-slot-3 --format json";

// Takes the place of a slot name for the dispatcher, both as the key of its saved credentials and
// in the SLOT column of the results.
constexpr const char* dispatcherEntryName = "fenno-dispatcher";

std::string upperASCII(std::string s) {
  // std::toupper is undefined for negative values other than EOF, which a plain char above 127 can
  // be, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Registers the account, issues its token and (with --save) stores both.
Error provisionMatrixAccount(const matrixProvisionOptions& opts, const std::string& serverName,
                             const std::string& entry, const std::string& username,
                             const std::string& displayName, std::vector<matrixProvisionResult>& results) {
  // For the username "claude-tmv-1" this gives "@claude-tmv-1:" followed by the server name. The
  // same string is reported and saved, so a wrong --homeserver shows up in both.
  std::string mxid = "@" + username + ":" + serverName;
  // An account that already exists is no error: the call then yields false, a token is issued all
  // the same, and the result reports Created as false.
  auto created = masRegisterUser(opts.ns, username, displayName);
  if (!created.ok()) return wrapError(fmt::format("register {}: ", quote(username)), created.error());
  auto token = masIssueToken(opts.ns, username);
  if (!token.ok()) return wrapError(fmt::format("issue token for {}: ", quote(username)), token.error());
  // Recorded before the save, so a failed save still leaves the token in the printed output.
  results.push_back({entry, username, mxid, *token, *created});
  if (opts.save) {
    // The two empty arguments are the pair that the Forgejo command fills with its token and
    // username; this command has only Matrix values to store.
    if (Error err = saveSlotCredentials(entry, "", "", *token, mxid)) {
      stderrWrite(fmt::format("warning: could not save credentials for {}: {}\n", entry, err.message()));
    }
  }
  return {};
}

}  // namespace

std::string matrixServerName(std::string homeserver) {
  // 8 and 7 are the lengths of the two prefixes. A bare domain passes through unchanged.
  if (hasPrefix(homeserver, "https://")) homeserver.erase(0, 8);
  if (hasPrefix(homeserver, "http://")) homeserver.erase(0, 7);
  return homeserver;
}

std::string matrixSlotDisplayName(const std::string& op, const std::string& slot) {
  if (!op.empty()) {
    // With operator "tmv", "fenno-slot-3" becomes "Claude TMV-3". Without an operator, or when the
    // slot name does not end in a hyphen and digits, the whole slot name is shown, as in "Claude
    // (fenno-slot-3)".
    if (auto n = slotNumber(slot)) return fmt::format("Claude {}-{}", upperASCII(op), *n);
  }
  return fmt::format("Claude ({})", slot);
}

std::string formatMatrixProvisionResults(const std::vector<matrixProvisionResult>& results,
                                         const std::string& format) {
  // The keys are lowercase here, unlike the capitalized ones in the Forgejo results, so a script
  // cannot read both with the same names. Any format other than json yields the table.
  if (format == "json") {
    Json arr = Json::array();
    for (const auto& r : results) {
      arr.push_back({{"slot", r.Slot},
                     {"username", r.Username},
                     {"mxid", r.MXID},
                     {"token", r.Token},
                     {"created", r.Created}});
    }
    return jsonEncodeIndent(arr) + "\n";
  }
  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                std::string_view e) {
    // The padded columns of 20, 20, 8 and 45 and their spaces take 97 characters, so the token
    // starts at column 98 when the values fit. It is last and needs no padding.
    return padRight(a, 20) + " " + padRight(b, 20) + " " + padRight(c, 8) + " " + padRight(d, 45) + " " +
           std::string(e) + "\n";
  };
  std::string out = row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  out += std::string(120, '-') + "\n";
  for (const auto& r : results) out += row(r.Slot, r.Username, r.Created ? "yes" : "no", r.MXID, r.Token);
  return out;
}

Error runMatrixProvision(const matrixProvisionOptions& opts) {
  if (opts.slots.empty() && !opts.dispatcher)
    return makeError("at least one --slot or --dispatcher is required");
  // The operator is part of the dispatcher's username; an empty one would give
  // "claude--dispatcher". Slots do not need it, as slotUsername() falls back to "<slot>-bot".
  if (opts.dispatcher && opts.op.empty()) return makeError("--dispatcher requires --operator");

  std::string serverName = matrixServerName(opts.homeserver);
  std::vector<matrixProvisionResult> results;
  for (const auto& slot : opts.slots) {
    Error err = provisionMatrixAccount(opts, serverName, slot, slotUsername(opts.op, slot),
                                       matrixSlotDisplayName(opts.op, slot), results);
    // The slot prefix is added to an error that already names the username and the step, so the
    // message shows which --slot value to look at.
    if (err) return wrapError(fmt::format("slot {}: ", slot), err);
  }
  // The dispatcher comes after the slots and is therefore the last row; a failed slot means it is
  // not attempted.
  if (opts.dispatcher) {
    Error err = provisionMatrixAccount(opts, serverName, dispatcherEntryName,
                                       fmt::format("claude-{}-dispatcher", opts.op),
                                       fmt::format("Claude {} Dispatcher", upperASCII(opts.op)), results);
    if (err) return wrapError("dispatcher: ", err);
  }
  stdoutWrite(formatMatrixProvisionResults(results, opts.format));
  return {};
}

void addMatrixProvisionCommands(cli::Command& root) {
  cli::Command& group = root.add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  cli::Command& cmd =
      group.add("provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  cmd.longHelp = matrixProvisionLongHelp;

  // The callback captures the shared pointer by value. That keeps the fields behind the registered
  // flag pointers valid until the command runs.
  auto opts = std::make_shared<matrixProvisionOptions>();
  cmd.flagString("namespace", &opts->ns, "matrix", "Kubernetes namespace where the MAS pod runs");
  cmd.flagString("homeserver", &opts->homeserver, defaultMatrixDomain(),
                 "Matrix homeserver domain (used to construct MXIDs)");
  cmd.flagStringArray("slot", &opts->slots, "Slot name to provision (repeatable, e.g. fenno-slot-1)");
  cmd.flagString("operator", &opts->op, "",
                 "Operator prefix for username derivation (e.g. tmv → claude-tmv-N)");
  cmd.flagBool(
      "dispatcher", &opts->dispatcher, false,
      "Also provision a dispatcher Matrix account (claude-<operator>-dispatcher), saved as fenno-dispatcher");
  cmd.flagString("format", &opts->format, "table", "Output format: table, json");
  // Lists the names the formatter handles; a new format needs a branch there and an entry here.
  cmd.flagValues("format", {"table", "json"});
  cmd.flagBool("save", &opts->save, false, "Save tokens to ~/.config/fenno/credentials.json");
  cmd.run = [opts](cli::Invocation&) { return runMatrixProvision(*opts); };
}

}  // namespace fenno
