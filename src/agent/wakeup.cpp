// `agent wakeup`: the slot's long-running wakeup listener.
//
// Design note.
// Threads: the main thread (start, serve, withdrawal), the HttpServer's
// three event loops (one on two CPUs or fewer), which run /wakeup,
// /healthz and /metrics themselves, its handler pool, which runs /pending
// and /assignment/done (both rewrite the pending file) and
// /assignment/finishing, and the tasks of one TaskGroup: the pending
// file's syncer (it writes and syncs the file, writes the WAKEUP lines and
// answers /wakeup, for every request staged meanwhile, while the loops
// read the next ones), the
// signal watcher, the registration refresh and, with a Matrix token, the
// bridge's sync loop. The group's cancel context stops them all; the main
// thread joins them with a deadline before it returns.
// Locks: the inbox's lock orders the repeat check, the pending queue and
// the records staged for its file (held to stage one, and across the rare
// whole rewrite, never while writing a WAKEUP line or an answer); the
// journal's own locks serialise the flushes (one write and one sync for
// every record staged meanwhile) and guard the staged records; the pending
// queue's lock guards its bodies (held to append or take the whole queue,
// and to write the rare drop warning); the pending file syncer's lock guards the
// requests waiting for the disk; the bridge's
// lock guards its stopped flag and is held while it hands one chat message
// on; the Matrix syncer's room set has its own lock. Nothing blocks on the network
// while holding any of them.
// Stop: the watcher cancels the group (which ends the sync loop's long poll
// and the refresh at once) and stops accepting; the main thread withdraws
// the registration and then drops every connection still open, so slow or
// stalled clients never hold the exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "agent/commands.h"
#include "agent/inbox.h"
#include "agent/pending_queue.h"
#include "agent/wakeup_bridge.h"
#include "agent/wakeup_metrics.h"
#include "agent/wakeup_syncer.h"
#include "os/files.h"
#include "os/process.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "net/message_signature.h"
#include "net/peer_address.h"
#include "net/peer_owner.h"
#include "net/request_guards.h"
#include "os/service_notify.h"
#include "settings/settings.h"
#include "os/signals.h"
#include "os/task_group.h"
#include "base/text.h"
#include "cli/command.h"
#include "shell/relay.h"
#include "shell/shared_secrets.h"
#include "shell/slot.h"

namespace fenno {

namespace {

// Bounds that no real session reaches, so that a flood can't exhaust memory.
constexpr std::size_t maxPendingNotifications = 10000;
constexpr std::size_t maxPendingBytes = std::size_t{64} << 20;
constexpr std::size_t maxNotificationBytes = 1 << 20;
// The server's event loops. /wakeup runs on them: while one sync serves a
// batch, reading, parsing and answering the requests around it bounds a
// burst of notifications. With 32 clients two loops reached ~0.75 of
// nginx's rate (bench/serving.sh), three ~0.85. On one or two CPUs the
// extra loops only take turns with the syncer and the clients, a context
// switch each: there one loop serves more (pinned to 2 CPUs, 47-49k req/s
// against 41-43k for three).
constexpr std::size_t kEventLoops = 3;
constexpr std::size_t kFewCpus = 2;

std::size_t eventLoops() { return usableCpus() <= kFewCpus ? 1 : kEventLoops; }
// How long the stopped listener waits for its tasks before it exits anyway.
constexpr auto taskJoinDeadline = std::chrono::milliseconds(500);

struct WakeupFlags {
  RelayFlags relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL;
  std::string events;
  std::vector<std::string> allowMatrixUsers;
  std::string listenAddress;
  std::vector<std::string> configuredMatrixUsers;  // the setting behind --allow-matrix-user
  std::string secret;
  std::vector<std::string> allowFrom;
  std::vector<std::string> configuredAllowFrom;  // the setting behind --allow-from
};

// Slot, port and log path once the worktree has had its say.
struct ListenerSettings {
  std::string slot;
  int64_t port = 0;
  std::string logPath;
};

// Opens the log for appending without following a symbolic link, and
// refuses a file that another user owns: the log receives tokens, and its
// default place is the world-writable /tmp.
Result<int> openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return makeError("open " + path + ": is a symbolic link; refusing to follow it");
    return pathError("open", path, e);
  }
  if (auto err = checkOwnRegularFile(fd, path)) {
    ::close(fd);
    return err;
  }
  // One made before (a shell's `: > log` under umask 022) may be readable
  // by others: it is the owner's alone before the first token goes in.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)) {
    int e = errno;
    ::close(fd);
    return pathError("chmod", path, e);
  }
  return fd;
}

std::string wakeupLine(std::string_view body) {
  std::string line;
  line.reserve(body.size() + 8);
  line.append("WAKEUP ").append(body).append("\n");
  return line;
}

void writeWakeupLine(std::string_view body) { stdoutWrite(wakeupLine(body)); }

Error requireSomethingToWatch(const WakeupFlags& f) {
  if (f.relay.issue == 0 && f.relay.branch.empty() && !f.relay.all) {
    return makeError("one of --issue, --branch, or --all is required");
  }
  return {};
}

// The worktree names the slot and port unless both flags do; the slot names
// the log unless --log-file does.
ListenerSettings resolveSettings(cli::Command& cmd, const WakeupFlags& f) {
  ListenerSettings s{f.slot, f.port, f.logFile};
  if (!(cmd.changed("slot") && cmd.changed("port"))) {
    if (auto info = currentSlotInfo(); info.ok()) {
      if (!cmd.changed("slot")) s.slot = info->name;
      if (!cmd.changed("port")) s.port = info->port;
    }
  }
  if (!cmd.changed("log-file") && !s.slot.empty()) s.logPath = "/tmp/wakeup-" + s.slot + ".log";
  return s;
}

// The log file, once open, is standard output; closed when this goes.
class LogOutput {
 public:
  LogOutput() = default;
  ~LogOutput() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  Error open(const std::string& path) {
    if (path.empty()) return {};
    auto fd = openLogFile(path);
    if (!fd.ok()) return wrapError("opening log file " + path + ": ", fd.error());
    fd_ = *fd;
    stderrWrite("logging to " + path + "\n");
    if (::dup2(fd_, STDOUT_FILENO) < 0) return pathError("dup2", path, errno);
    return {};
  }

 private:
  int fd_ = -1;
};

// Port 0 takes any free port: the one bound is what gets registered.
Error bindListener(HttpServer& server, const std::string& address, int64_t port) {
  if (port < 0 || port > 65535) {
    return makeError(portRangeError(port));
  }
  return server.bind(address, static_cast<int>(port));
}

Result<std::string> resolveWakeupURL(const WakeupFlags& f, int port) {
  if (!f.relay.url.empty()) return f.relay.url;
  auto ip = lanIP();
  if (!ip.ok()) return wrapError("auto-detecting LAN IP: ", ip.error());
  return wakeupURL(*ip, port);
}

Error registerListener(const WakeupFlags& f, const agentRegistration& reg) {
  if (auto err = relayRegister(f.relay.relay, reg)) return wrapError("registering with relay: ", err);
  stderrWrite("registered: relay=" + urlForDisplay(f.relay.relay) + " repo=" + f.relay.repo +
              " url=" + urlForDisplay(reg.URL) + "\n");
  return {};
}

std::set<std::string> announceEventFilter(const WakeupFlags& f) {
  std::set<std::string> filter = parseEventFilter(f.events);
  if (!f.events.empty()) {
    std::vector<std::string> names(filter.begin(), filter.end());
    stderrWrite("event filter: " + join(names, ",") + "\n");
  }
  return filter;
}

// Who may post notifications: the secret the dispatcher signs with, else
// FENNO_SLOT_SECRET or the settings; --allow-from, else its setting.
Result<RecordGuard> recordGuard(const WakeupFlags& f) {
  RecordGuard g;
  g.secret = f.secret.empty() ? slotSecretSetting() : f.secret;
  auto sources = SourceList::parse(f.allowFrom.empty() ? f.configuredAllowFrom : f.allowFrom, "--allow-from");
  if (!sources.ok()) return sources.error();
  g.allowFrom = std::move(*sources);
  if (!g.secret.empty()) {
    if (Error err = requireCrypto()) return wrapError("checking signatures: ", err);
  }
  return g;
}

void warnIfOpen(const RecordGuard& guard, const std::string& address, int port) {
  if (guard.active() || isLoopbackListenAddress(address)) return;
  warnLine("listening on " + listenAddressText(address, port) +
           " with no --secret: anyone who can reach this port can post notifications that the agent "
           "reads as instructions");
}

// What the endpoints share while the listener serves.
struct Listener {
  std::string slot;
  int port = 0;  // the one bound, for telling who is at the other end
  std::set<std::string> filter;
  RecordGuard guard;
  ListenerInbox inbox{maxPendingNotifications, maxPendingBytes,
                      [](const std::string& line) { warnLine(line); }};
  ListenerMetrics metrics{inbox.queue()};
  std::unique_ptr<WakeupBridge> bridge;
  WakeupSyncer syncer{inbox};

  // False for a repeat of a request already passed on: nothing more is due.
  bool queue(std::string body) { return inbox.accept(std::move(body)); }
};

// The work the agent was last handed, for `agent done` and for a restarted
// dispatcher: keys named as the dispatcher's own slot records.
void addAssignment(Json& body, const std::optional<SlotAssignment>& a) {
  if (!a) return;
  body["assignment"] = a->id;
  if (!a->repo.empty()) body["assigned_repo"] = a->repo;
  if (a->issue != 0) body["assigned_issue"] = a->issue;
  body["assigned_at"] = a->since;
  if (!a->request.empty()) body["request"] = a->request;
}

// /wakeup stages its record on the event loop; the syncer writes the
// pending file, syncs it, writes the WAKEUP line and answers. /pending
// rewrites the file and runs on the pool.
void addEndpoints(HttpServer& server, Listener& l) {
  server.handleDeferred(
      "/wakeup", "POST",
      [&l](const ServerRequest& req, DeferredReply reply) {
        ServerResponse resp;
        if (req.bodyTruncated) {
          resp.text(413, "request body too large");
          return reply(std::move(resp));
        }
        if (Error why = l.guard.check(req, unixSecondsNow())) {
          stderrWrite("refused /wakeup from " + peerForLog(req) + ": " + why.message() + "\n");
          resp.text(401, "unauthorized: " + why.message());
          return reply(std::move(resp));
        }
        l.metrics.received.inc("http");
        resp.status = 200;
        const ListenerInbox::Accepted accepted = l.inbox.acceptUnsynced(req.body);
        if (!accepted.refused.empty()) {
          // Its agent would never read it: the dispatcher keeps it and
          // hands it on once the slot is free.
          resp.text(accepted.refusedStatus, accepted.refused);
          return reply(std::move(resp));
        }
        if (!accepted.passOn) {
          l.metrics.duplicates.inc();
          return reply(std::move(resp));  // a redelivery: the agent has it already
        }
        std::string line;
        if (l.filter.empty() || l.filter.count(eventType(req.body)) > 0) line = wakeupLine(req.body);
        l.bridge->watchRoomOf(req.body);
        if (accepted.syncThrough == 0) {
          if (!line.empty()) stdoutWrite(line);
          return reply(std::move(resp));
        }
        l.syncer.answerWhenSynced(accepted.syncThrough, std::move(line), std::move(reply), std::move(resp));
      },
      maxNotificationBytes + 1);
  server.handle("/pending", "GET", [&l](const ServerRequest& req, ServerResponse& resp) {
    // The queue holds slot tokens; its reader runs beside the listener.
    if (!isLoopbackPeer(req.remoteAddr)) {
      resp.text(403, "forbidden: /pending answers only this host's loopback address");
      return;
    }
    // The log file is kept from other accounts on this host; so is its copy.
    if (!peerIsOwnUser(req.remoteAddr, l.port)) {
      stderrWrite("refused /pending from " + peerForLog(req) + ": not a process of this user\n");
      resp.text(403, "forbidden: /pending answers only this user's processes");
      return;
    }
    resp.json(200, renderPending(l.inbox.takeAll()));
  });
  // `agent done` reports here twice: as it begins (follow-ups under the
  // assignment are refused from then on, as its agent would never read
  // them) and once the dispatcher took its done (the assignment is over,
  // so /healthz must not offer it to a restarted dispatcher as current
  // work). Only this host's agent says so.
  auto assignmentRoute = [&server, &l](const std::string& path, const char* key,
                                       bool (ListenerInbox::*apply)(int64_t)) {
    server.handle(
        path, "POST",
        [&l, path, key, apply](const ServerRequest& req, ServerResponse& resp) {
          if (!isLoopbackPeer(req.remoteAddr)) {
            resp.text(403, "forbidden: " + path + " answers only this host's loopback address");
            return;
          }
          auto parsed = jsonParse(req.body);
          const int64_t id = parsed.ok() && parsed->is_object() ? jsonInt(*parsed, "assignment") : 0;
          if (req.bodyTruncated || id <= 0) {
            resp.text(400, "expected {\"assignment\": N} with N a positive integer");
            return;
          }
          Json body = Json::object();
          body[key] = (l.inbox.*apply)(id);
          resp.json(200, jsonEncode(body) + "\n");
        },
        1024);
  };
  assignmentRoute("/assignment/finishing", "finishing", &ListenerInbox::beginFinishing);
  assignmentRoute("/assignment/done", "finished", &ListenerInbox::finish);
  server.handleOnLoop("/metrics", "GET", [&l](const ServerRequest&, ServerResponse& resp) {
    resp.status = 200;
    resp.contentType = metricsContentType;
    resp.body = l.metrics.registry.render();
  });
  server.handleOnLoop("/healthz", "", [&l](const ServerRequest& req, ServerResponse& resp) {
    if (l.slot.empty()) {
      resp.status = 200;
    } else {
      Json body = Json::object();
      body["slot"] = l.slot;
      body["status"] = "ok";
      addAssignment(body, l.inbox.current());
      resp.json(200, jsonEncode(body) + "\n");
    }
    // Proves to the dispatcher that this is the slot's listener, not
    // whoever took the port while it was down: tokens go only there.
    const std::string_view challenge = req.header("x-fenno-challenge");
    if (l.guard.secret.empty() || challenge.empty() || challenge.size() > maxChallengeBytes) return;
    if (auto sig = healthzSignature(l.guard.secret, challenge, resp.body); sig.ok())
      resp.headers.emplace_back(signatureHeaderName, std::move(*sig));
  });
}

void startRefresh(TaskGroup& tasks, const std::string& relayURL, const agentRegistration& reg,
                  Metrics::Counter& renewals) {
  tasks.spawn("relay refresh", [relayURL, reg, &renewals](const CancelContext& stop) {
    refreshRegistration(stop, relayURL, reg, [&renewals](const Error& err) {
      renewals.inc(err ? "failed" : "ok");
      if (err) {
        stderrWrite("warning: relay re-register failed: " + err.message() + "\n");
      } else {
        stderrWrite("relay registration refreshed\n");
      }
    });
  });
}

// The first SIGINT or SIGTERM stops the tasks and stops accepting;
// requests in progress go on until the main thread drops them.
void startSignalWatcher(TaskGroup& tasks, HttpServer& server, WakeupBridge& bridge,
                        std::atomic<bool>& stopping) {
  tasks.spawn("signal watcher", [&tasks, &server, &bridge, &stopping](const CancelContext& stop) {
    if (waitTerminationSignal(stop) == 0) return;
    stopping = true;
    notifyServiceManagerOrWarn("STOPPING=1");
    stderrWrite("shutting down...\n");
    tasks.stop();
    bridge.stop();
    server.waitUntilServing();
    server.shutdown(std::chrono::milliseconds(0));
  });
}

// READY=1 to the service manager once the server accepts.
void startReadyNotice(TaskGroup& tasks, HttpServer& server) {
  tasks.spawn("ready notice", [&server](const CancelContext& stop) {
    server.waitUntilServing();
    if (!stop.cancelled()) notifyServiceManagerOrWarn("READY=1");
  });
}

void withdrawRegistration(const WakeupFlags& f, const agentRegistration& reg) {
  if (auto err = relayDeregister(f.relay.relay, reg)) {
    stderrWrite("warning: deregister failed: " + err.message() + "\n");
  } else {
    stderrWrite("deregistered\n");
  }
}

// Every task has had its stop and every connection was dropped; a task or
// handler (one rendering a large answer, say) still running after the
// deadline would outlive what it uses, so the process ends here instead.
void joinOrExit(TaskGroup& tasks, HttpServer& server, int status) {
  tasks.stop();
  const auto deadline = std::chrono::steady_clock::now() + taskJoinDeadline;
  auto running = tasks.joinUntil(deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!server.shutdown(std::max(left, std::chrono::milliseconds(0)))) running.push_back("HTTP handlers");
  if (running.empty()) return;
  stderrWrite("warning: exiting with tasks still running: " + join(running, ", ") + "\n");
  std::fflush(nullptr);
  std::_Exit(status);
}

Error runWakeup(cli::Command& cmd, WakeupFlags& f) {
  if (Error err = requireSomethingToWatch(f)) return err;
  auto guard = recordGuard(f);
  if (!guard.ok()) return guard.error();
  const ListenerSettings settings = resolveSettings(cmd, f);
  LogOutput log;
  if (Error err = log.open(settings.logPath)) return err;

  // Destroyed in reverse: the tasks, then the server (joining every
  // connection), then what the handlers use.
  Listener listener;
  if (!settings.logPath.empty()) {
    const std::string keep = settings.logPath + ".pending";
    if (std::size_t n = listener.inbox.keepIn(keep); n > 0)
      stderrWrite("restored " + std::to_string(n) + " pending notifications from " + keep + "\n");
  }
  HttpServer server;
  server.useEventLoops(eventLoops());
  if (Error err = bindListener(server, f.listenAddress, settings.port)) return err;
  auto url = resolveWakeupURL(f, server.port());
  if (!url.ok()) return url.error();
  const agentRegistration reg{f.relay.repo, f.relay.issue, f.relay.branch, *url};
  if (Error err = registerListener(f, reg)) return err;

  listener.slot = settings.slot;
  listener.port = server.port();
  listener.filter = announceEventFilter(f);
  listener.guard = std::move(*guard);
  listener.guard.ownUserPort = server.port();
  addEndpoints(server, listener);

  TaskGroup tasks;
  listener.syncer.start(tasks);
  startRefresh(tasks, f.relay.relay, reg, listener.metrics.renewals);
  const auto& mxids = f.allowMatrixUsers.empty() ? f.configuredMatrixUsers : f.allowMatrixUsers;
  listener.bridge = std::make_unique<WakeupBridge>(
      settings.slot, std::set<std::string>(mxids.begin(), mxids.end()), [&listener](const std::string& body) {
        listener.metrics.received.inc("matrix");
        if (listener.queue(body)) writeWakeupLine(body);
      });
  listener.bridge->start(tasks);
  std::atomic<bool> stopping{false};
  startSignalWatcher(tasks, server, *listener.bridge, stopping);
  startReadyNotice(tasks, server);

  warnIfOpen(listener.guard, f.listenAddress, server.port());
  stderrWrite("wakeup listener ready on :" + std::to_string(server.port()) + "\n");
  Error serveErr = server.serve();
  if (!stopping) {
    listener.bridge->stop();
    server.close();
    joinOrExit(tasks, server, 1);
    // The relay must not keep sending to a port this listener left.
    withdrawRegistration(f, reg);
    return serveErr ? serveErr : makeError("server stopped unexpectedly");
  }
  withdrawRegistration(f, reg);
  server.close();
  joinOrExit(tasks, server, 0);
  return {};
}

}  // namespace

void addWakeupCommand(cli::Command& agent) {
  auto& cmd =
      agent.add("wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd.longHelp =
      "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
      "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n\n"
      "When run from inside a fenno-slot-N worktree, --slot, --port, and --log-file are\n"
      "all auto-detected. The canonical one-liner with no shell substitution needed:\n\n"
      "  fenno agent wakeup --all\n\n"
      "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
      "that file to receive notifications in the active Claude Code session:\n\n"
      "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n\n"
      "Use --events to restrict which event types produce WAKEUP output. All events\n"
      "are still queued in /pending regardless of the filter, so session recovery is\n"
      "unaffected. To reconfigure the filter, restart Monitor with a different grep \xe2\x80\x94\n"
      "the listener and its relay registration keep running.\n\n"
      "Examples:\n"
      "  fenno agent wakeup --all\n"
      "  fenno agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
      "  fenno agent wakeup --issue 144\n"
      "  fenno agent wakeup --branch feat/my-feature\n"
      "  fenno agent wakeup --all --events dispatch,action_run";
  auto flags = std::make_shared<WakeupFlags>();
  addRelayFlags(cmd, flags->relay);
  cmd.flagInt("port", &flags->port, 19999,
              "local port for the wakeup listener (default: auto-detected from worktree path)");
  cmd.flagString("slot", &flags->slot, "", "slot name (default: auto-detected from worktree path)");
  cmd.flagString("log-file", &flags->logFile, "",
                 "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  cmd.flagString("dispatcher-url", &flags->dispatcherURL, "http://127.0.0.1:18081",
                 "dispatcher base URL for slot-free notification on exit");
  cmd.flagString(
      "events", &flags->events, "",
      "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  flags->configuredMatrixUsers =
      commaList(declareSetting({"wakeup_allow_matrix_users", "",
                                "Matrix users whose chat messages a listener bridges (comma-separated)"}));
  cmd.flagStringArray(
      "allow-matrix-user", &flags->allowMatrixUsers,
      "Matrix user ID whose chat messages are bridged and whose room invitations are accepted "
      "(repeatable); default: setting wakeup_allow_matrix_users, else anyone");
  cmd.flagString("listen-address", &flags->listenAddress,
                 declareSetting({"wakeup_listen_address", "0.0.0.0", "address a wakeup listener listens on"}),
                 "address the wakeup listener listens on; 0.0.0.0 is every interface");
  slotSecretSetting();  // declared here, so that config list shows it
  cmd.flagString("secret", &flags->secret, "",
                 "secret the dispatcher signs notifications with (or set FENNO_SLOT_SECRET); unsigned "
                 "notifications are then taken only from this user's processes on this host and "
                 "--allow-from");
  flags->configuredAllowFrom = commaList(declareSetting(
      {"wakeup_allow_from", "", "addresses a listener takes unsigned notifications from (comma-separated)"}));
  cmd.flagStringArray("allow-from", &flags->allowFrom,
                      "address or CIDR block that may post unsigned notifications, such as the relay's "
                      "(repeatable); default: setting wakeup_allow_from");
  cmd.run = [flags](cli::Invocation& inv) -> Error { return runWakeup(inv.command, *flags); };
}

}  // namespace fenno
