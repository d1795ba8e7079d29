// `fenno doctor`: checks a whole deployment and prints one report.
//
// Threads: the main thread and one thread per check, all joined before the
// report is printed. Each check's calls share one client whose time limit
// bounds them; at the limit (and a little more) the main thread cancels the
// calls still running and reports those checks as failed, so the command
// answers within a few seconds even when hosts do not answer.
#include "doctor/commands.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"
#include "cli/command.h"
#include "dispatcher/commands.h"
#include "doctor/checks.h"
#include "settings/defaults.h"
#include "settings/settings.h"
#include "shell/credentials.h"
#include "shell/output.h"
#include "shell/relay.h"

namespace fenno {

namespace {

struct DoctorFlags {
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string repo;
  std::string relay;
  int port = 18081;
  std::string url;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixHomeserver;
  std::string matrixSyncToken;
  std::string stateFile;
  std::string decisionLog;
  std::string timeout;
  std::string format;
};

// Time a check may run over its client's limit before it counts as overdue.
constexpr auto overdueGrace = std::chrono::milliseconds(500);

std::string forgejoHostOf(std::string url) {
  if (hasPrefix(url, "https://")) url = url.substr(8);
  if (hasPrefix(url, "http://")) url = url.substr(7);
  return url;
}

// The dispatcher's registered URL, as `dispatcher run` makes it.
std::string dispatcherWakeupURL(const DoctorFlags& f) {
  if (!f.url.empty()) {
    std::string url = trimTrailingSlashes(f.url);
    return hasSuffix(url, "/wakeup") ? url : url + "/wakeup";
  }
  auto ip = lanIP();
  return ip.ok() ? fmt::format("http://{}:{}/wakeup", *ip, f.port) : "";
}

DeploymentFacts gatherFacts(const DoctorFlags& f, std::vector<SlotConfig> slots) {
  DeploymentFacts facts;
  facts.slots = std::move(slots);
  facts.forgejoURL = f.forgejoURL;
  facts.forgejoToken = f.forgejoToken;
  if (facts.forgejoToken.empty()) {
    auto resolved = resolveToken(forgejoHostOf(f.forgejoURL));
    if (resolved.ok()) {
      facts.forgejoToken = *resolved;
    } else {
      facts.tokenProblem = "no Forgejo token: " + resolved.error().message() +
                           " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)";
    }
  }
  facts.relayURL = f.relay;
  facts.repo = f.repo;
  facts.wakeupURL = dispatcherWakeupURL(f);
  facts.matrixHomeserver = f.matrixHomeserver;
  facts.matrixSyncToken = f.matrixSyncToken;
  facts.matrixTokenOrigin = "--matrix-sync-token";
  if (facts.matrixSyncToken.empty()) {
    facts.matrixSyncToken = getenvString("MATRIX_SYNC_TOKEN");
    facts.matrixTokenOrigin = "MATRIX_SYNC_TOKEN";
  }
  if (facts.matrixSyncToken.empty()) {
    auto creds = loadSlotCredentials("fenno-dispatcher");
    if (creds.ok()) facts.matrixSyncToken = creds->MatrixToken;
    facts.matrixTokenOrigin = credentialsPath() + " (fenno-dispatcher)";
  }
  facts.stateFile = f.stateFile;
  facts.decisionLog = f.decisionLog;
  return facts;
}

// Runs every check on a thread of its own; a check still running after
// `limit` is cut off and reported as overdue.
std::vector<CheckResult> runChecks(const std::vector<Check>& checks, std::chrono::milliseconds limit) {
  auto cancel = std::make_shared<CancelContext>();
  const HttpClient client(limit, cancel);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<CheckResult>> results(checks.size());
  std::size_t done = 0;
  std::vector<std::thread> threads;
  threads.reserve(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    threads.emplace_back([&, i] {
      CheckResult r = checks[i].run(client);
      std::lock_guard<std::mutex> lock(mu);
      if (!cancel->cancelled()) results[i] = std::move(r);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, limit + overdueGrace, [&] { return done == checks.size(); });
    cancel->cancel();
  }
  for (std::thread& t : threads) t.join();
  std::vector<CheckResult> out;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (results[i]) {
      out.push_back(std::move(*results[i]));
    } else {
      out.push_back(overdueCheck(checks[i].name, limit));
    }
  }
  return out;
}

Error runDoctor(const DoctorFlags& f, cli::Invocation& inv) {
  auto limit = parseDuration(f.timeout);
  if (!limit.ok()) return wrapError("invalid --timeout: ", limit.error());
  if (limit->count() <= 0) return makeError("invalid --timeout " + quote(f.timeout) + ": must be positive");
  auto slots = parseSlotFlags(f.slots);
  if (!slots.ok()) return slots.error();
  if (Error err = applySlotTokens(*slots, f.slotTokens)) return err;

  std::vector<Check> checks = deploymentChecks(gatherFacts(f, *slots));
  std::vector<CheckResult> results =
      runChecks(checks, std::chrono::ceil<std::chrono::milliseconds>(*limit));
  if (slots->empty())
    results.insert(results.begin() + 1, CheckResult{"slots", CheckLevel::fail,
                                                    "no --slot given: the dispatcher does not start without one"});

  if (wantsJson(f.format)) {
    inv.streams->out(jsonEncodeIndent(checksJson(results)) + "\n");
  } else {
    inv.streams->out(checkTable(results));
  }
  std::size_t failed = 0;
  for (const CheckResult& r : results) failed += r.result == CheckLevel::fail ? 1 : 0;
  if (failed > 0) return makeError(fmt::format("{} of {} checks failed", failed, results.size()));
  return {};
}

const char* doctorLongHelp =
    "Checks a whole deployment with the settings in effect and prints one table of\n"
    "CHECK, RESULT (OK, WARN or FAIL) and DETAIL:\n"
    "\n"
    "  settings         the configuration files read and where each value came from\n"
    "  forgejo token    the token is accepted, and whose it is\n"
    "  clock            this host's clock against Forgejo's Date header (more than a\n"
    "                   minute apart breaks the catch-up window)\n"
    "  relay            the relay answers and, when it lists registrations, this\n"
    "                   dispatcher is registered\n"
    "  slot NAME        each slot's listener answers and names itself NAME\n"
    "  matrix token     the Matrix sync token's user\n"
    "  state directory  the state file's directory is writable\n"
    "  decision log     the decision log takes appends (or can be created)\n"
    "\n"
    "Give it the dispatcher's --slot values (and any other flags below it shares\n"
    "with `dispatcher run`). Every check has a time limit and they run in parallel.\n"
    "The exit status is 0 when no check failed, else 1. No token is ever shown.\n"
    "\n"
    "Example:\n"
    "  fenno doctor --slot fenno-slot-1=http://10.0.0.5:19999 \\\n"
    "    --slot fenno-slot-2=http://10.0.0.5:20000 --url http://10.0.0.4:18081";

}  // namespace

void addDoctorCommand(cli::Command& root) {
  auto f = std::make_shared<DoctorFlags>();
  cli::Command& cmd = root.add("doctor", "Check a whole deployment: settings, Forgejo, relay, slots, Matrix");
  cmd.longHelp = doctorLongHelp;
  cmd.args = cli::ArgRule::none();
  cmd.flagStringArray("slot", &f->slots, "Slot in name=URL form (repeatable), as given to dispatcher run");
  cmd.flagStringArray("slot-token", &f->slotTokens, "Per-slot Forgejo token in name=token form (repeatable)");
  cmd.flagString("repo", &f->repo, defaultRepo(), "Forgejo repo in owner/name form");
  cmd.flagString("relay", &f->relay, defaultRelayURL(), "Relay base URL");
  cmd.flagInt("port", &f->port, 18081, "The dispatcher's port, for its registered URL");
  cmd.flagString("url", &f->url, "",
                 "URL the relay reaches the dispatcher at, as given to dispatcher run (default: "
                 "http://<LAN IP>:<port>)");
  cmd.flagString("forgejo-url", &f->forgejoURL, defaultForgejoURL(), "Forgejo base URL");
  cmd.flagString("forgejo-token", &f->forgejoToken, "", "Forgejo API token (or set FORGEJO_TOKEN)");
  cmd.flagString("matrix-homeserver", &f->matrixHomeserver, defaultMatrixURL(), "Matrix homeserver URL");
  cmd.flagString("matrix-sync-token", &f->matrixSyncToken, "",
                 "Matrix access token of the dispatcher's sync loop (or set MATRIX_SYNC_TOKEN)");
  cmd.flagString("state-file", &f->stateFile, "/tmp/fenno-dispatcher-state.json",
                 "The dispatcher's state file (empty string: state not kept)");
  cmd.flagString("decision-log", &f->decisionLog,
                 declareSetting({"dispatcher_decision_log", "",
                                 "file the dispatcher appends one JSON line per routing decision to"}),
                 "The dispatcher's decision log (empty: none)");
  cmd.flagString("timeout", &f->timeout, "5s", "time limit of each check");
  cmd.flagString("format", &f->format, "table", formatFlagHelp);
  cmd.flagValues("format", {"table", "json"});
  cmd.run = [f](cli::Invocation& inv) { return runDoctor(*f, inv); };
}

}  // namespace fenno
