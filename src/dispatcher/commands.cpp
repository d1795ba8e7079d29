// `dispatcher run` and `dispatcher broadcast`.
//
// Design note for the dispatcher service.
// Threads: the main thread (start, serve, join); the HTTP server's event
// loop, which reads every request and answers the routes that only look
// (/healthz, /slots, /queue) from the published snapshot; the server's
// handler pool, where /wakeup, /slot/free, /slot/opened-pr and /broadcast
// run (the first three only parse, hand an event to the routing task and
// wait for its answer); and the tasks of one TaskGroup: the routing task,
// the acknowledgement poster, the shutdown task (signal watcher), the
// registration refresh, the drain timer, the lease timer (probes of busy and
// lost slots; see dispatcher/leases.h), the acknowledgement retry timer (a
// tick a second; the core says which owed comments are due), the start-up
// checks and the Matrix loop. Before any of them, a start without a state
// file asks every slot's listener what it works on, one short thread per
// slot, joined before the load returns.
// One owner: the routing task alone touches the model (RoutingCore, no lock).
// Every decision is an event in its inbox (requests, reports from agents,
// drains), taken one at a time in arrival order; a decision may wait on
// the slots' listeners (each call bounded by 5 s and ended by the stop),
// then saves the state file, publishes a snapshot, tells the observers and
// hands its acknowledgements and answer to the poster, which comments on
// Forgejo and then answers the sender, so a slow Forgejo never holds up
// routing. The inbox holds at most --max-backlog requests; more are
// answered 503.
// Locks: EventQueue::mu_ guards the inbox; Dispatcher::snapMu_ guards only
// the snapshot pointer (a copy is taken under it, nothing else);
// Dispatcher::ackMu_ guards the poster's queue. None is held across a
// call, a save or another lock.
// Stop: the shutdown task first closes the inbox (new events and those not
// yet begun are answered 503), then stops the group, which ends the
// outbound calls of the decision under way (a hand-out whose outcome is
// then unknown counts as made and is saved), withdraws the registration and
// drops every connection; the main thread joins the tasks with a deadline.
#include "dispatcher/commands.h"
#include "dispatcher/status.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "settings/defaults.h"
#include "base/duration.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "base/log.h"
#include "os/service_notify.h"
#include "settings/settings.h"
#include "os/signals.h"
#include "os/task_group.h"
#include "base/text.h"
#include "cli/command.h"
#include "dispatcher/authorize.h"
#include "dispatcher/leases.h"
#include "dispatcher/route_guards.h"
#include "net/message_signature.h"
#include "dispatcher/startup_checks.h"
#include "dispatcher/watch.h"
#include "matrix/sync.h"
#include "shell/credentials.h"
#include "shell/relay.h"
#include "shell/shared_secrets.h"

namespace fenno {
namespace dispatcher_cmd_impl {

// How long the stopped service waits for its tasks before it exits anyway.
constexpr auto taskJoinDeadline = std::chrono::milliseconds(500);

struct RunFlags {
  std::string repo;
  std::string relay;
  int port = 18081;
  int maxQueue = 1000;
  int maxBacklog = 1000;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  std::string decisionLog;  // empty: none
  std::string url;            // registered with the relay (+ "/wakeup"); empty: the LAN address
  std::string drainInterval;  // "60s"; "0" turns the timer off
  std::string refreshInterval;  // relay renewal, "5m"
  std::string probeInterval;    // "30s"; "0" turns the probes off
  std::string lostAfter;        // "3m"
  std::string jobDeadline;      // "0": none
  std::string sweepInterval;    // "60s"; "0" turns the timer off
  std::string catchUpWindow;    // "24h"
  std::vector<std::string> allowUsers;
  bool allowWriters = false;
  std::vector<std::string> allowMatrixUsers;
  std::string listenAddress;
  // The settings behind the allow flags.
  std::vector<std::string> configuredUsers;
  std::string configuredWriters;
  std::vector<std::string> configuredMatrixUsers;
  std::vector<std::string> slotSecrets;
  std::string controlSecret;
  std::vector<std::string> allowFrom;
  // The settings behind the secret and source flags.
  std::vector<std::string> configuredSlotSecrets;
  std::vector<std::string> configuredAllowFrom;
  std::vector<std::string> configuredSlotTokens;  // the setting behind --slot-token
};

Error applyNamedValues(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                       std::string_view what, std::string_view kind, std::string SlotConfig::*member);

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

// What the command line and the environment give the service.
struct ServiceConfig {
  std::vector<SlotConfig> slots;
  std::chrono::milliseconds drainInterval{0};
  RefreshSchedule refresh;
  LeaseRules leases;
  std::chrono::milliseconds leaseTick{0};  // 0: no lease timer
  std::chrono::milliseconds sweepInterval{60000};
  std::chrono::milliseconds catchUpWindow{std::chrono::hours(24)};
  std::string forgejoToken;
  std::string matrixBotToken;
  RouteGuards guards;
};

// The control secret guards the control routes and signs records to
// /wakeup; --allow-from names the relay's addresses.
Error readGuards(const RunFlags& f, ServiceConfig& c) {
  c.guards.controlSecret = f.controlSecret.empty() ? controlSecretSetting() : f.controlSecret;
  c.guards.records.secret = c.guards.controlSecret;
  auto sources = SourceList::parse(f.allowFrom.empty() ? f.configuredAllowFrom : f.allowFrom, "--allow-from");
  if (!sources.ok()) return sources.error();
  c.guards.records.allowFrom = std::move(*sources);
  const bool signing = std::any_of(c.slots.begin(), c.slots.end(), [](auto& s) { return !s.Secret.empty(); });
  if (signing || !c.guards.controlSecret.empty()) {
    if (Error err = requireCrypto()) return wrapError("signing messages: ", err);
  }
  return {};
}

// A duration flag that must not be negative, in milliseconds.
Result<std::chrono::milliseconds> durationFlag(const char* name, const std::string& value) {
  auto d = parseDuration(value);
  if (!d.ok()) return wrapError(fmt::format("invalid --{}: ", name), d.error());
  if (d->count() < 0) return makeError(fmt::format("invalid --{} {}: negative", name, quote(value)));
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

Error readLeases(const RunFlags& f, ServiceConfig& c) {
  auto probe = durationFlag("slot-probe-interval", f.probeInterval);
  if (!probe.ok()) return probe.error();
  auto lost = durationFlag("slot-lost-after", f.lostAfter);
  if (!lost.ok()) return lost.error();
  auto deadline = durationFlag("job-deadline", f.jobDeadline);
  if (!deadline.ok()) return deadline.error();
  c.leases.probes = probe->count() > 0;
  c.leases.lostAfter = *lost;
  c.leases.lostAfterText = f.lostAfter;
  c.leases.jobDeadline = *deadline;
  c.leases.jobDeadlineText = f.jobDeadline;
  // The deadlines are looked at with the probes; without probes, often
  // enough that the reminder comes well before the deadline.
  c.leaseTick = *probe;
  if (!c.leases.probes && deadline->count() > 0)
    c.leaseTick = std::clamp(*deadline / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(30000));
  return {};
}

Result<ServiceConfig> readConfiguration(const RunFlags& f) {
  ServiceConfig c;
  // A mistyped value must not quietly turn the check off.
  if (f.configuredWriters != "true" && f.configuredWriters != "false") {
    return makeError(fmt::format("setting dispatcher_allow_writers is {}: expected true or false",
                                 quote(f.configuredWriters)));
  }
  auto slots = parseSlotFlags(f.slots);
  if (!slots.ok()) return slots.error();
  if (slots->empty()) return makeError("at least one --slot is required");
  // A token on the command line is in the process list for every local
  // user to read: the setting lets it come from the environment instead.
  if (!f.slotTokens.empty()) {
    if (Error err = applySlotTokens(*slots, f.slotTokens)) return err;
  } else if (Error err = applyNamedValues(*slots, f.configuredSlotTokens, "setting slot_tokens", "token",
                                          &SlotConfig::Token)) {
    return err;
  }
  const bool secretFlags = !f.slotSecrets.empty();
  if (Error err = applySlotSecrets(*slots, secretFlags ? f.slotSecrets : f.configuredSlotSecrets,
                                   secretFlags ? "--slot-secret" : "setting slot_secrets", slotSecretSetting()))
    return err;
  c.slots = std::move(*slots);
  if (Error err = readGuards(f, c)) return err;
  if (f.maxQueue < 0)
    return makeError(fmt::format("invalid --max-queue {}: must not be negative", f.maxQueue));
  if (f.maxBacklog < 1)
    return makeError(fmt::format("invalid --max-backlog {}: must be at least 1", f.maxBacklog));

  auto interval = parseDuration(f.drainInterval);
  if (!interval.ok()) return wrapError("invalid --drain-interval: ", interval.error());
  if (interval->count() < 0)
    return makeError("invalid --drain-interval " + quote(f.drainInterval) + ": negative");
  c.drainInterval = std::chrono::ceil<std::chrono::milliseconds>(*interval);
  if (Error err = readLeases(f, c)) return err;
  auto sweep = parseDuration(f.sweepInterval);
  if (!sweep.ok()) return wrapError("invalid --sweep-interval: ", sweep.error());
  if (sweep->count() < 0) return makeError("invalid --sweep-interval " + quote(f.sweepInterval) + ": negative");
  c.sweepInterval = std::chrono::ceil<std::chrono::milliseconds>(*sweep);
  auto window = parseDuration(f.catchUpWindow);
  if (!window.ok()) return wrapError("invalid --catch-up-window: ", window.error());
  if (window->count() <= 0)
    return makeError("invalid --catch-up-window " + quote(f.catchUpWindow) + ": must be positive");
  c.catchUpWindow = std::chrono::ceil<std::chrono::milliseconds>(*window);
  auto refresh = parseDuration(f.refreshInterval);
  if (!refresh.ok()) return wrapError("invalid --relay-refresh-interval: ", refresh.error());
  if (refresh->count() <= 0)
    return makeError("invalid --relay-refresh-interval " + quote(f.refreshInterval) + ": must be positive");
  c.refresh.interval = std::chrono::ceil<std::chrono::milliseconds>(*refresh);
  // A short interval (a test's) backs off within it.
  c.refresh.firstRetry = std::min<std::chrono::milliseconds>(c.refresh.firstRetry, c.refresh.interval / 4 + std::chrono::milliseconds(1));

  c.forgejoToken = f.forgejoToken;
  if (c.forgejoToken.empty()) {
    auto resolved = resolveToken(forgejoHostOf(f.forgejoURL));
    if (!resolved.ok()) {
      return wrapError("no Forgejo token: ", resolved.error(),
                       " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    }
    c.forgejoToken = *resolved;
  }

  c.matrixBotToken = f.matrixBotToken;
  if (c.matrixBotToken.empty()) c.matrixBotToken = getenvString("MATRIX_BOT_TOKEN");
  if (c.matrixBotToken.empty())
    c.matrixBotToken = readTrimmedFile(getenvString("HOME") + "/.config/fenno/matrix-bot-token");
  return c;
}

std::set<std::string> allowedMatrixUsers(const RunFlags& f) {
  const auto& mxids = f.allowMatrixUsers.empty() ? f.configuredMatrixUsers : f.allowMatrixUsers;
  return {mxids.begin(), mxids.end()};
}

// Binds before anything is registered: with --port 0 the port bound is the
// one the dispatcher announces.
Error bindServer(HttpServer& server, const std::string& address, int port) {
  return server.bind(address, port);
}

// --url is the base the agents reach (dispatcher_url); the relay gets it
// with "/wakeup". A URL whose path already ends in /wakeup, as `agent
// wakeup --url` takes it, is registered as it is.
Result<std::string> ownURL(const RunFlags& f, int port) {
  if (!f.url.empty()) {
    std::string url = trimTrailingSlashes(f.url);
    const auto scheme = url.find("://");
    const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path != std::string::npos && hasSuffix(url.substr(path), "/wakeup")) url.resize(url.size() - 7);
    return url;
  }
  auto ip = lanIP();
  if (!ip.ok()) return wrapError("detecting LAN IP: ", ip.error());
  return fmt::format("http://{}:{}", *ip, port);
}

std::shared_ptr<Dispatcher> buildDispatcher(const RunFlags& f, const ServiceConfig& c,
                                            const std::string& selfURL, TaskGroup& tasks,
                                            const std::shared_ptr<DispatcherWatch>& watch,
                                            std::function<void(const Error&)> onFatal) {
  // Acknowledgements end with the rest of the service's calls at the stop.
  auto stopCtx = std::shared_ptr<const CancelContext>(std::shared_ptr<void>(), &tasks.stopContext());
  auto forgejoClient = std::make_shared<HttpClient>(std::chrono::seconds(10), stopCtx);
  auto commenter = std::make_shared<HTTPCommenter>(f.forgejoURL, c.forgejoToken, forgejoClient);
  Dispatcher::Options opts;
  opts.repo = f.repo;
  opts.selfURL = selfURL;
  opts.relayURL = f.relay;
  opts.matrixBotToken = c.matrixBotToken;
  opts.slots = c.slots;
  opts.commenter = std::move(commenter);
  opts.stateFile = f.stateFile;
  opts.tasks = &tasks;
  opts.maxQueue = static_cast<std::size_t>(f.maxQueue);
  opts.leases = c.leases;
  opts.maxBacklog = static_cast<std::size_t>(f.maxBacklog);
  opts.onFatal = std::move(onFatal);
  opts.gateway = watch->watchGateway(newHttpSlotGateway(tasks.stopContext()));
  opts.observers.push_back(watch);
  opts.onAck = [watch](AckOutcome o) { watch->acknowledged(o); };
  auto d = NewDispatcher(std::move(opts));
  watch->watch(d);
  const auto& users = f.allowUsers.empty() ? f.configuredUsers : f.allowUsers;
  std::shared_ptr<CommenterAuthorizer> commenters;
  if (f.allowWriters || !users.empty()) {
    commenters = std::make_shared<CommenterAuthorizer>(
        std::set<std::string>(users.begin(), users.end()), f.allowWriters,
        forgejoPermissionFetch(forgejoClient, f.forgejoURL, c.forgejoToken));
  }
  d->restrictSenders(commenters, allowedMatrixUsers(f));
  d->load();
  d->start();  // restored queue items go out at once
  return d;
}

Error registerWildcard(const RunFlags& f, const agentRegistration& reg) {
  if (Error err = relayRegister(f.relay, reg)) return wrapError("registering with relay: ", err);
  logLine(fmt::format("dispatcher: registered wildcard with relay relay={} repo={} url={}", urlForDisplay(f.relay),
                      f.repo, urlForDisplay(reg.URL)));
  return {};
}

void startRefresh(TaskGroup& tasks, const std::string& relayURL, const agentRegistration& reg,
                  const RefreshSchedule& schedule, const std::shared_ptr<DispatcherWatch>& watch) {
  tasks.spawn("relay refresh", [relayURL, reg, schedule, watch](const CancelContext& stop) {
    refreshRegistration(stop, relayURL, reg, [&](const Error& err) {
      watch->renewed(err);
      if (err) {
        logLine("dispatcher: relay re-register failed: " + err.message());
      } else {
        logLine(fmt::format("dispatcher: relay registration refreshed relay={} url={}", urlForDisplay(relayURL),
                            urlForDisplay(reg.URL)));
      }
    }, schedule);
  });
}

// How the service is asked to stop: a signal, or a broken rule of the model.
struct StopState {
  std::atomic<bool> wake{false};          // a fatal error, or the group's stop
  std::atomic<bool> fatal{false};
  std::atomic<bool> shuttingDown{false};  // the shutdown task ran
};

// The shutdown task: on the first signal (or a fatal error), take nothing
// new, stop every task and outbound call, withdraw the registration and
// drop every connection.
void startShutdownTask(TaskGroup& tasks, HttpServer& server, const std::string& relayURL,
                       const agentRegistration& reg, const std::shared_ptr<Dispatcher>& d, StopState& st) {
  tasks.spawn("signal watcher", [&tasks, &server, relayURL, reg, d, &st](const CancelContext& stop) {
    {
      CancelCallback wake(&stop, [&st] { st.wake.store(true); });
      if (waitTerminationSignal(st.wake) == 0 && !st.fatal.load()) return;
    }
    st.shuttingDown.store(true);
    notifyServiceManagerOrWarn("STOPPING=1");
    logLine("dispatcher: shutting down...");
    d->beginStop();
    tasks.stop();
    if (Error err = relayDeregister(relayURL, reg))
      logLine("dispatcher: deregister failed: " + err.message());
    server.waitUntilServing();  // a close before serving starts would be lost
    server.close();
  });
}

std::string matrixSyncToken(const RunFlags& f) {
  std::string token = f.matrixSyncToken;
  if (token.empty()) token = getenvString("MATRIX_SYNC_TOKEN");
  if (token.empty()) {
    auto creds = loadSlotCredentials("fenno-dispatcher");
    if (creds.ok() && !creds->MatrixToken.empty()) {
      token = creds->MatrixToken;
      logLine("dispatcher: matrix sync token auto-discovered from credentials.json (fenno-dispatcher)");
    }
  }
  return token;
}

void startMatrixIntake(TaskGroup& tasks, const RunFlags& f, const std::string& token,
                       const std::shared_ptr<Dispatcher>& d, std::chrono::milliseconds catchUpWindow) {
  const std::string& homeserver = f.matrixHomeserver;
  // The callback names the event it hands on, which only the syncer knows.
  auto self = std::make_shared<std::weak_ptr<matrixSyncer>>();
  auto syncer = newMatrixSyncer(
      newMatrixSyncClient(homeserver, token), "", true,
      [d, self](const std::string& room, const std::string& sender, const std::string& text) {
        auto s = self->lock();
        d->onMatrixMessage(room, sender, text, s ? s->currentEventId() : std::string());
      },
      [](const std::string& line) { logLine(line); });
  *self = syncer;
  syncer->allowedUsers = allowedMatrixUsers(f);
  // Resumed from the saved position: chat requests sent while the
  // dispatcher was down are read, within the catch-up window.
  syncer->resumeFrom = d->snapshot()->matrixSince;
  syncer->catchUpWindow = catchUpWindow;
  syncer->onPosition = [d](const std::string& since) { d->submit(MatrixPosition{since}, [](const Answer&) {}); };
  tasks.spawn("matrix sync", [syncer](const CancelContext& stop) {
    if (Error err = syncer->Run(stop)) logLine("dispatcher: matrix sync exited: " + err.message());
  });
  logLine("dispatcher: matrix sync started homeserver=" + urlForDisplay(homeserver));
}

// Queued work waits for a drain trigger; a slot that failed its identity
// check may be back without one, so the queue is retried on a timer.
void startDrainTimer(TaskGroup& tasks, std::chrono::milliseconds interval,
                     const std::shared_ptr<Dispatcher>& d) {
  if (interval.count() == 0) return;
  tasks.spawn("drain timer", [interval, d](const CancelContext& stop) {
    while (stop.sleepFor(interval)) d->requestDrain();
  });
}

// Once the server accepts: READY=1 to the service manager, then the
// start-up checks, whose failures are warnings only.
void startReadyTask(TaskGroup& tasks, HttpServer& server, StartupFacts facts) {
  tasks.spawn("start-up checks", [&server, facts](const CancelContext& stop) {
    server.waitUntilServing();
    if (stop.cancelled()) return;
    notifyServiceManagerOrWarn("READY=1");
    auto stopCtx = std::shared_ptr<const CancelContext>(std::shared_ptr<void>(), &stop);
    HttpClient client(std::chrono::seconds(5), stopCtx);
    std::vector<std::string> warnings = startupWarnings(client, facts);
    if (stop.cancelled()) return;
    for (const std::string& w : warnings) logLine("warning: " + w);
    logLine(fmt::format("dispatcher: start-up checks done ({} warning(s))", warnings.size()));
  });
}

// Every task has had its stop and every connection was dropped; a task or
// handler still running after the deadline would outlive what it uses, so
// the process ends here instead (a state file write is atomic, so cutting
// one short never leaves the file half-written).
void joinOrExit(TaskGroup& tasks, HttpServer* server, int status) {
  tasks.stop();
  const auto deadline = std::chrono::steady_clock::now() + taskJoinDeadline;
  auto running = tasks.joinUntil(deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (server != nullptr && !server->shutdown(std::max(left, std::chrono::milliseconds(0))))
    running.push_back("HTTP handlers");
  if (running.empty()) return;
  logLine("dispatcher: exiting with tasks still running: " + join(running, ", "));
  std::fflush(nullptr);
  std::_Exit(status);
}

Error runDispatcher(const RunFlags& f) {
  auto config = readConfiguration(f);
  if (!config.ok()) return config.error();

  // Destroyed in reverse: the dispatcher's last reference, the server
  // (every connection joined), then the tasks. A handler still running at
  // the stop uses the tasks' cancel context, so the tasks outlive the server.
  TaskGroup tasks;
  HttpServer server;
  if (Error err = bindServer(server, f.listenAddress, f.port)) return err;
  auto selfURL = ownURL(f, server.port());
  if (!selfURL.ok()) return selfURL.error();
  const agentRegistration reg{f.repo, 0, "", *selfURL + "/wakeup"};

  auto watch = DispatcherWatch::open({f.repo, f.forgejoURL, f.decisionLog, {}});
  if (!watch.ok()) return watch.error();
  StopState st;
  auto d = buildDispatcher(f, *config, *selfURL, tasks, *watch, [&st](const Error&) {
    st.fatal.store(true);
    st.wake.store(true);
  });
  // Forgejo's record first: what was asked while nobody listened.
  Sweeper::Options sweeps{f.forgejoURL, config->forgejoToken, f.repo, config->sweepInterval, config->catchUpWindow,
                          f.catchUpWindow, [w = *watch](const Error& err) { w->swept(err); }};
  for (const SlotConfig& slot : config->slots)
    if (!slot.Token.empty()) sweeps.slotTokens.push_back(slot.Token);
  auto sweeper = std::make_shared<Sweeper>(std::move(sweeps), d);
  d->setSweeper(sweeper);
  sweeper->start(tasks);
  if (Error err = registerWildcard(f, reg)) {
    joinOrExit(tasks, nullptr, 1);
    return err;
  }
  startRefresh(tasks, f.relay, reg, config->refresh, *watch);
  std::vector<Route> routes = d->Router();
  for (Route& r : (*watch)->routes()) routes.push_back(std::move(r));
  for (Route& r : guardRoutes(std::move(routes), config->guards)) {
    if (r.deferred) {
      server.handleDeferred(r.path, r.method, std::move(r.deferred), r.maxBody);
    } else if (r.onLoop) {
      server.handleOnLoop(r.path, r.method, std::move(r.handler), r.maxBody);
    } else {
      server.handle(r.path, r.method, std::move(r.handler), r.maxBody);
    }
  }
  startShutdownTask(tasks, server, f.relay, reg, d, st);
  bool matrixIntakeOn = false;
  if (std::string token = matrixSyncToken(f); !token.empty()) {
    startMatrixIntake(tasks, f, token, d, config->catchUpWindow);
    matrixIntakeOn = true;
  }

  startDrainTimer(tasks, config->drainInterval, d);
  startLeaseTimer(tasks, config->leaseTick, config->leases.probes, d);
  StartupFacts facts{server.port(),        *selfURL,    config->slots, f.forgejoURL,
                     config->forgejoToken, f.stateFile, matrixIntakeOn};
  facts.repo = f.repo;
  facts.allowWriters = f.allowWriters;
  logLine(startupConfigLine(facts));
  if (std::string g = guardsLine(config->guards, config->slots); !g.empty()) logLine(g);
  if (std::string w = openPortWarning(config->guards, f.listenAddress, server.port()); !w.empty())
    logLine("warning: " + w);
  startReadyTask(tasks, server, std::move(facts));

  logLine(fmt::format("dispatcher: listening on :{}", server.port()));
  Error serveErr = server.serve();
  server.close();
  const bool orderly = st.shuttingDown.load() && !st.fatal.load();
  joinOrExit(tasks, &server, orderly ? 0 : 1);
  if (st.fatal.load()) return makeError("stopped after an internal error (see the log above)");
  if (orderly) return {};
  // Serving failed: the relay must not keep sending here.
  if (Error err = relayDeregister(f.relay, reg)) logLine("dispatcher: deregister failed: " + err.message());
  if (serveErr) return serveErr;
  return makeError("http: Server closed");
}

Error runBroadcast(const BroadcastFlags& f) {
  Json msg = Json::object();
  msg["event"] = f.event;
  msg["message"] = f.message;
  auto resp = sharedHttpClient().postJSON(fmt::format("http://127.0.0.1:{}/broadcast", f.dispatcherPort),
                                          jsonEncode(msg), controlAuthHeaders());
  if (!resp.ok()) return wrapError("posting to dispatcher: ", resp.error());
  std::string text = trimSpace(resp->body);
  if (resp->status == 401) text += controlRefusalHint();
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

namespace dispatcher_cmd_impl {

// Sets one member of listed slots from "name=value" values; `what` names
// the values in errors ("--slot-token"), `kind` the value ("token").
Error applyNamedValues(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                       std::string_view what, std::string_view kind, std::string SlotConfig::*member) {
  for (const std::string& v : values) {
    const std::string shown = quote(maskSlotToken(v));
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return makeError(fmt::format("invalid {} {}: expected name={}", what, shown, kind));
    }
    const std::string name = v.substr(0, eq);
    SlotConfig* target = nullptr;
    for (SlotConfig& s : slots) {
      if (s.Name == name) target = &s;  // the later entry of a twice-listed name
    }
    if (target == nullptr) return makeError(fmt::format("{} {}: no --slot named {}", what, shown, quote(name)));
    target->*member = v.substr(eq + 1);
  }
  return {};
}

}  // namespace dispatcher_cmd_impl

Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return dispatcher_cmd_impl::applyNamedValues(slots, values, "--slot-token", "token", &SlotConfig::Token);
}

Error applySlotSecrets(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                       std::string_view what, const std::string& shared) {
  for (SlotConfig& s : slots) s.Secret = shared;
  return dispatcher_cmd_impl::applyNamedValues(slots, values, what, "secret", &SlotConfig::Secret);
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
  rf->configuredSlotTokens = commaList(declareSetting(
      {"slot_tokens", "", "per-slot Forgejo tokens, name=token (comma-separated); --slot-token replaces it",
       true}));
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
  run.flagInt("max-queue", &rf->maxQueue, 1000,
              "Most requests the queue holds; one beyond it is refused with a comment saying so");
  run.flagInt("max-backlog", &rf->maxBacklog, 1000,
              "Most requests that wait for their routing decision; one beyond it is answered 503 with "
              "Retry-After");
  run.flagString("state-file", &rf->stateFile, "/tmp/fenno-dispatcher-state.json",
                 "Path to persist slot/queue state across restarts (empty string disables)");
  run.flagString("decision-log", &rf->decisionLog,
                 declareSetting({"dispatcher_decision_log", "",
                                 "file the dispatcher appends one JSON line per routing decision to"}),
                 "Append one JSON line per routing decision to this file (empty: none); rotate it with "
                 "logrotate's copytruncate");
  run.flagString("url", &rf->url, "",
                 "URL the relay and the agents reach this dispatcher at; the relay gets URL/wakeup (default: "
                 "http://<LAN IP>:<port>)");
  run.flagString("sweep-interval", &rf->sweepInterval, "60s",
                 "read the repository's comments from Forgejo this often, to find requests no webhook "
                 "brought (0 turns the timer off; start-up and each comment still read them)");
  run.flagString("catch-up-window", &rf->catchUpWindow, "24h",
                 "a request older than this when first seen is not run: it gets a comment asking to post it "
                 "again");
  run.flagString("relay-refresh-interval", &rf->refreshInterval, "5m",
                 "send the relay registration again this often; a failed renewal is retried sooner");
  run.flagString("slot-probe-interval", &rf->probeInterval, "30s",
                 "probe each busy slot's /healthz this often (0 turns the probes off, and with them lost slots)");
  run.flagString("slot-lost-after", &rf->lostAfter, "3m",
                 "a busy slot whose /healthz fails this long is lost: its work goes back to the head of the "
                 "queue, and the slot is free again once it answers");
  run.flagString("job-deadline", &rf->jobDeadline, "0",
                 "stop and free a slot whose agent has not reported done this long after the hand-out, after "
                 "a reminder (0: no deadline)");
  run.flagString("drain-interval", &rf->drainInterval, "60s",
                 "retry draining the queue this often while work waits and a slot is free (0 turns it off)");
  // Who may hand work to the agents; without the flags, the settings.
  rf->configuredUsers = commaList(declareSetting(
      {"dispatcher_allow_users", "", "Forgejo logins allowed to send /claude requests (comma-separated)"}));
  rf->configuredWriters =
      declareSetting({"dispatcher_allow_writers", "false",
                      "also allow /claude requests from writers of the repository (true/false)"});
  rf->configuredMatrixUsers =
      commaList(declareSetting({"dispatcher_allow_matrix_users", "",
                                "Matrix users whose chat requests are accepted (comma-separated)"}));
  run.flagStringArray("allow-user", &rf->allowUsers,
                      "Forgejo login allowed to send /claude requests and stops (repeatable); default: "
                      "setting dispatcher_allow_users, else anyone");
  run.flagBool("allow-writers", &rf->allowWriters, rf->configuredWriters == "true",
               "Also allow /claude requests and stops from users with write access to the event's "
               "repository, as Forgejo reports it (it tells this only to a site or repository admin's "
               "token)");
  run.flagStringArray("allow-matrix-user", &rf->allowMatrixUsers,
                      "Matrix user ID whose chat requests and room invitations are accepted (repeatable); "
                      "default: setting dispatcher_allow_matrix_users, else anyone");
  run.flagString(
      "listen-address", &rf->listenAddress,
      declareSetting({"dispatcher_listen_address", "0.0.0.0", "address the dispatcher listens on"}),
      "Address the dispatcher HTTP server listens on; 0.0.0.0 is every interface");
  run.flagStringArray("slot-secret", &rf->slotSecrets,
                      "Per-slot secret in name=secret form (repeatable) that signs every message to that "
                      "slot; default: setting slot_secrets (name=secret, comma-separated), and "
                      "FENNO_SLOT_SECRET for every other slot");
  rf->configuredSlotSecrets =
      commaList(declareSetting({"slot_secrets", "", "per-slot signing secrets, name=secret (comma-separated)",
                                true}));
  slotSecretSetting();
  controlSecretSetting();
  run.flagString("control-secret", &rf->controlSecret, "",
                 "Bearer token that /broadcast, /slot/free and /slot/opened-pr require, and that signs "
                 "records to /wakeup (or set FENNO_CONTROL_SECRET)");
  rf->configuredAllowFrom = commaList(declareSetting(
      {"dispatcher_allow_from", "", "addresses the dispatcher takes unsigned records from (comma-separated)"}));
  run.flagStringArray("allow-from", &rf->allowFrom,
                      "Address or CIDR block that may post unsigned records to /wakeup, such as the relay's "
                      "(repeatable); default: setting dispatcher_allow_from");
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
