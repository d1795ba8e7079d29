#include "dispatcher/commands.h"
#include "dispatcher/status.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/defaults.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/text.h"
#include "cli/command.h"
#include "matrix/sync.h"
#include "shell/credentials.h"
#include "shell/relay.h"

namespace fenno {
namespace dispatcher_cmd_impl {

struct RunFlags {
  std::string repo;
  std::string relay;
  int port = 18081;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
};

struct BroadcastFlags {
  int dispatcherPort = 18081;
  std::string message;
  std::string event;
};

// "name=***": the token part of a --slot-token value never reaches a message.
std::string maskSlotToken(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos) return "***";
  return value.substr(0, eq + 1) + "***";
}

std::string readTrimmedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  return trimSpace(buf.str());
}

std::string forgejoHostOf(std::string url) {
  if (hasPrefix(url, "https://")) url = url.substr(8);
  if (hasPrefix(url, "http://")) url = url.substr(7);
  return url;
}

const char* runLongHelp =
    "Start the dispatcher. It registers a wildcard listener with the relay for the\n"
    "repository and routes events to the configured slots.\n"
    "\n"
    "On a Forgejo comment containing /claude <intent> it finds a free slot whose\n"
    "wakeup listener is reachable, POSTs a dispatch message to that slot's /wakeup,\n"
    "and posts an acknowledgement comment on the issue or pull request.\n"
    "/claude stop signals the working slot and marks it free.\n"
    "\n"
    "Slots are given as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Example:\n"
    "  fenno dispatcher run --repo pelmark/fenno \\\n"
    "    --slot fenno-slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot fenno-slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token $FORGEJO_TOKEN";

const char* broadcastLongHelp =
    "POSTs a JSON message to /broadcast on the local dispatcher, which fans it out\n"
    "to every configured slot's /wakeup. Each slot prints a WAKEUP line that its\n"
    "agent sees at once.\n"
    "\n"
    "Example: ask every agent to restart its wakeup listener after an upgrade:\n"
    "  fenno dispatcher broadcast --event restart-listener \\\n"
    "    --message \"fenno was upgraded; restart your wakeup listener\"";

Error runDispatcher(const RunFlags& f) {
  auto slots = parseSlotFlags(f.slots);
  if (!slots.ok()) return slots.error();
  if (slots->empty()) return makeError("at least one --slot is required");
  if (Error err = applySlotTokens(*slots, f.slotTokens)) return err;

  std::string token = f.forgejoToken;
  if (token.empty()) {
    auto resolved = resolveToken(forgejoHostOf(f.forgejoURL));
    if (!resolved.ok()) {
      return wrapError("no Forgejo token: ", resolved.error(),
                       " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    }
    token = *resolved;
  }

  auto ip = lanIP();
  if (!ip.ok()) return wrapError("detecting LAN IP: ", ip.error());
  const std::string selfURL = fmt::format("http://{}:{}", *ip, f.port);
  const std::string wakeURL = selfURL + "/wakeup";

  auto commenter = std::make_shared<HTTPCommenter>(f.forgejoURL, token,
                                                   std::make_shared<HttpClient>(std::chrono::seconds(10)));

  std::string botToken = f.matrixBotToken;
  if (botToken.empty()) botToken = getenvString("MATRIX_BOT_TOKEN");
  if (botToken.empty()) botToken = readTrimmedFile(getenvString("HOME") + "/.config/fenno/matrix-bot-token");

  auto d = NewDispatcher(f.repo, selfURL, f.relay, botToken, *slots, commenter, f.stateFile);
  d->load();
  d->startDrain();  // restored queue items go out at once

  const agentRegistration reg{f.repo, 0, "", wakeURL};
  if (Error err = relayRegister(f.relay, reg)) return wrapError("registering with relay: ", err);
  logLine(fmt::format("dispatcher: registered wildcard with relay relay={} repo={} url={}", f.relay, f.repo,
                      wakeURL));

  CancelContext stopRefresh;
  std::thread refresh([&] {
    while (stopRefresh.sleepFor(std::chrono::hours(12))) {
      if (Error err = relayRegister(f.relay, reg)) {
        logLine("dispatcher: relay re-register failed: " + err.message());
      } else {
        logLine(fmt::format("dispatcher: relay registration refreshed relay={} url={}", f.relay, wakeURL));
      }
    }
  });
  auto stopRefreshTask = [&] {
    stopRefresh.cancel();
    refresh.join();
  };

  HttpServer server;
  for (Route& r : d->Router()) server.handle(r.path, r.method, std::move(r.handler), r.maxBody);
  if (Error err = server.bind("0.0.0.0", f.port)) {
    stopRefreshTask();
    return err;
  }

  std::atomic<bool> stopWatcher{false};
  std::atomic<bool> shuttingDown{false};
  std::thread watcher([&] {
    if (waitTerminationSignal(stopWatcher) == 0) return;
    shuttingDown.store(true);
    logLine("dispatcher: shutting down...");
    if (Error err = relayDeregister(f.relay, reg)) logLine("dispatcher: deregister failed: " + err.message());
    server.waitUntilServing();  // a close before serving starts would be lost
    server.close();
  });

  std::string syncToken = f.matrixSyncToken;
  if (syncToken.empty()) syncToken = getenvString("MATRIX_SYNC_TOKEN");
  if (syncToken.empty()) {
    auto creds = loadSlotCredentials("fenno-dispatcher");
    if (creds.ok() && !creds->MatrixToken.empty()) {
      syncToken = creds->MatrixToken;
      logLine("dispatcher: matrix sync token auto-discovered from credentials.json (fenno-dispatcher)");
    }
  }
  // The loop holds what it uses; it is left to end with the process.
  auto matrixCtx = std::make_shared<CancelContext>();
  if (!syncToken.empty()) {
    auto client = newMatrixSyncClient(f.matrixHomeserver, syncToken);
    auto syncer = newMatrixSyncer(
        client, "", true,
        [d](const std::string& room, const std::string& sender, const std::string& text) {
          d->onMatrixMessage(room, sender, text);
        },
        [](const std::string& line) { logLine(line); });
    std::thread([syncer, matrixCtx] {
      if (Error err = syncer->Run(*matrixCtx)) logLine("dispatcher: matrix sync exited: " + err.message());
    }).detach();
    logLine("dispatcher: matrix sync started homeserver=" + f.matrixHomeserver);
  }

  logLine(fmt::format("dispatcher: listening on :{}", f.port));
  Error serveErr = server.serve();

  stopWatcher.store(true);
  watcher.join();
  stopRefreshTask();
  matrixCtx->cancel();
  // Give a drain that is under way a moment to finish its bookkeeping.
  d->waitForTasks(std::chrono::seconds(1));
  if (shuttingDown.load()) return {};
  if (serveErr) return serveErr;
  return makeError("http: Server closed");
}

Error runBroadcast(const BroadcastFlags& f) {
  Json msg = Json::object();
  msg["event"] = f.event;
  msg["message"] = f.message;
  auto resp = sharedHttpClient().postJSON(fmt::format("http://127.0.0.1:{}/broadcast", f.dispatcherPort),
                                          jsonEncode(msg));
  if (!resp.ok()) return wrapError("posting to dispatcher: ", resp.error());
  std::string text = trimSpace(resp->body);
  if (resp->status >= 300)
    return makeError(fmt::format("dispatcher returned HTTP {}: {}", resp->status, text));
  stdoutWrite(text + "\n");
  return {};
}

}  // namespace dispatcher_cmd_impl

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> out;
  for (const std::string& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return makeError(fmt::format("invalid --slot {}: expected name=URL", quote(v)));
    }
    out.push_back(SlotConfig{v.substr(0, eq), v.substr(eq + 1), ""});
  }
  return out;
}

Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    const std::string shown = quote(dispatcher_cmd_impl::maskSlotToken(v));
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return makeError(fmt::format("invalid --slot-token {}: expected name=token", shown));
    }
    const std::string name = v.substr(0, eq);
    SlotConfig* target = nullptr;
    for (SlotConfig& s : slots) {
      if (s.Name == name) target = &s;  // the later entry of a twice-listed name
    }
    if (target == nullptr)
      return makeError(fmt::format("--slot-token {}: no --slot named {}", shown, quote(name)));
    target->Token = v.substr(eq + 1);
  }
  return {};
}

void addDispatcherCommands(cli::Command& root) {
  using namespace dispatcher_cmd_impl;  // NOLINT(google-build-using-namespace): function scope
  cli::Command& group =
      root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");

  auto rf = std::make_shared<RunFlags>();
  cli::Command& run =
      group.add("run", "Start the dispatcher: register with the relay and route events to slots");
  run.longHelp = runLongHelp;
  run.args = cli::ArgRule::free();
  run.flagString("repo", &rf->repo, defaultRepo(), "Forgejo repo in owner/name form");
  run.flagString("relay", &rf->relay, defaultRelayURL(), "Relay base URL");
  run.flagInt("port", &rf->port, 18081, "Local port for the dispatcher HTTP server");
  run.flagStringArray("slot", &rf->slots, "Slot in name=URL form (repeatable)");
  run.flagStringArray(
      "slot-token", &rf->slotTokens,
      "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that "
      "slot's ack comments");
  run.flagString("forgejo-url", &rf->forgejoURL, defaultForgejoURL(), "Forgejo base URL");
  run.flagString("forgejo-token", &rf->forgejoToken, "", "Forgejo API token (or set FORGEJO_TOKEN)");
  run.flagString(
      "matrix-bot-token", &rf->matrixBotToken, "",
      "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)");
  run.flagString(
      "matrix-sync-token", &rf->matrixSyncToken, "",
      "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
      "retiring the external matrix-bot");
  run.flagString("matrix-homeserver", &rf->matrixHomeserver, defaultMatrixURL(),
                 "Matrix homeserver URL for the embedded sync loop");
  run.flagString("state-file", &rf->stateFile, "/tmp/fenno-dispatcher-state.json",
                 "Path to persist slot/queue state across restarts (empty string disables)");
  run.run = [rf](cli::Invocation&) { return runDispatcher(*rf); };

  auto bf = std::make_shared<BroadcastFlags>();
  cli::Command& bc =
      group.add("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  bc.longHelp = broadcastLongHelp;
  bc.args = cli::ArgRule::free();
  bc.flagInt("dispatcher-port", &bf->dispatcherPort, 18081, "Local dispatcher port");
  bc.flagString("message", &bf->message, "", "Human-readable message to include in the broadcast");
  bc.flagString("event", &bf->event, "broadcast", "Event type to set in the broadcast payload");
  bc.run = [bf](cli::Invocation&) { return runBroadcast(*bf); };
  addDispatcherStatusCommand(group);
}

}  // namespace fenno
