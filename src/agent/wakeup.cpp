// `agent wakeup`: the slot's long-running wakeup listener.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/commands.h"
#include "agent/pending_queue.h"
#include "agent/wakeup_bridge.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/peer_address.h"
#include "base/settings.h"
#include "base/signals.h"
#include "base/text.h"
#include "cli/command.h"
#include "shell/relay.h"
#include "shell/slot.h"

namespace fenno {

namespace {

// Bounds that no real session reaches, so that a flood can't exhaust memory.
constexpr std::size_t maxPendingNotifications = 10000;
constexpr std::size_t maxNotificationBytes = 1 << 20;
constexpr auto relayRefreshInterval = std::chrono::hours(12);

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
  return fd;
}

// Sends the registration again every 12 hours until stopped.
class RefreshTask {
 public:
  RefreshTask(std::string relayURL, agentRegistration reg)
      : thread_([this, relayURL = std::move(relayURL), reg = std::move(reg)] {
          std::unique_lock<std::mutex> lock(mu_);
          while (!cv_.wait_for(lock, relayRefreshInterval, [this] { return stop_; })) {
            lock.unlock();
            if (auto err = relayRegister(relayURL, reg)) {
              stderrWrite("warning: relay re-register failed: " + err.message() + "\n");
            } else {
              stderrWrite("relay registration refreshed\n");
            }
            lock.lock();
          }
        }) {}
  ~RefreshTask() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the members it uses exist
};

void writeWakeupLine(std::string_view body) {
  std::string line;
  line.reserve(body.size() + 8);
  line.append("WAKEUP ").append(body).append("\n");
  stdoutWrite(line);
}

Error runWakeup(cli::Command& cmd, WakeupFlags& f) {
  // 1. Something to watch.
  if (f.relay.issue == 0 && f.relay.branch.empty() && !f.relay.all) {
    return makeError("one of --issue, --branch, or --all is required");
  }
  // 2. Slot and port from the worktree, unless both are given.
  std::string slot = f.slot;
  int64_t port = f.port;
  if (!(cmd.changed("slot") && cmd.changed("port"))) {
    if (auto info = currentSlotInfo(); info.ok()) {
      if (!cmd.changed("slot")) slot = info->name;
      if (!cmd.changed("port")) port = info->port;
    }
  }
  // 3. Log path.
  std::string logPath = f.logFile;
  if (!cmd.changed("log-file") && !slot.empty()) logPath = "/tmp/wakeup-" + slot + ".log";
  // 4. The log file becomes standard output.
  int logFd = -1;
  struct LogCloser {
    int& fd;
    ~LogCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{logFd};
  if (!logPath.empty()) {
    auto fd = openLogFile(logPath);
    if (!fd.ok()) return wrapError("opening log file " + logPath + ": ", fd.error());
    logFd = *fd;
    stderrWrite("logging to " + logPath + "\n");
    if (::dup2(logFd, STDOUT_FILENO) < 0) return pathError("dup2", logPath, errno);
  }
  // 5. Wakeup URL.
  std::string url = f.relay.url;
  if (url.empty()) {
    auto ip = lanIP();
    if (!ip.ok()) return wrapError("auto-detecting LAN IP: ", ip.error());
    url = wakeupURL(*ip, port);
  }
  // 6. Register.
  const agentRegistration reg{f.relay.repo, f.relay.issue, f.relay.branch, url};
  if (auto err = relayRegister(f.relay.relay, reg)) return wrapError("registering with relay: ", err);
  stderrWrite("registered: relay=" + f.relay.relay + " repo=" + f.relay.repo + " url=" + url + "\n");
  // 7. Event filter.
  const std::set<std::string> filter = parseEventFilter(f.events);
  if (!f.events.empty()) {
    std::vector<std::string> names(filter.begin(), filter.end());
    stderrWrite("event filter: " + join(names, ",") + "\n");
  }
  // 8. Queue and endpoints.
  PendingQueue pending(maxPendingNotifications);
  auto queue = [&pending](std::string body) {
    if (pending.push(std::move(body))) {
      warnLine("pending queue full; dropped the oldest notification");
    }
  };
  // 9. Refresh task.
  RefreshTask refresh(f.relay.relay, reg);
  // 10. Matrix bridge.
  const auto& mxids = f.allowMatrixUsers.empty() ? f.configuredMatrixUsers : f.allowMatrixUsers;
  WakeupBridge bridge(slot, std::set<std::string>(mxids.begin(), mxids.end()),
                      [&queue](const std::string& body) {
                        queue(body);
                        writeWakeupLine(body);
                      });

  HttpServer server;
  server.handle(
      "/wakeup", "POST",
      [&](const ServerRequest& req, ServerResponse& resp) {
        if (req.bodyTruncated) {
          resp.text(413, "request body too large");
          return;
        }
        queue(req.body);
        if (filter.empty() || filter.count(eventType(req.body)) > 0) writeWakeupLine(req.body);
        bridge.watchRoomOf(req.body);
        resp.status = 200;
      },
      maxNotificationBytes + 1);
  server.handle("/pending", "GET", [&pending](const ServerRequest& req, ServerResponse& resp) {
    // The queue holds slot tokens; its reader runs beside the listener.
    if (!isLoopbackPeer(req.remoteAddr)) {
      resp.text(403, "forbidden: /pending answers only this host's loopback address");
      return;
    }
    resp.json(200, renderPending(pending.takeAll()));
  });
  server.handle("/healthz", "", [&slot](const ServerRequest&, ServerResponse& resp) {
    if (slot.empty()) {
      resp.status = 200;
      return;
    }
    Json body = Json::object();
    body["slot"] = slot;
    body["status"] = "ok";
    resp.json(200, jsonEncode(body) + "\n");
  });

  // 11. Signal watcher: the first SIGINT/SIGTERM stops the server.
  std::atomic<bool> watcherStop{false};
  std::atomic<bool> stopping{false};
  std::thread watcher([&] {
    if (waitTerminationSignal(watcherStop) == 0) return;
    stopping = true;
    stderrWrite("shutting down...\n");
    bridge.stop();
    server.waitUntilServing();
    server.shutdown(std::chrono::seconds(5));
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{watcherStop, watcher};

  // 12. Serve.
  if (port < 0 || port > 65535) {
    bridge.stop();
    return makeError("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  if (auto err = server.bind(f.listenAddress, static_cast<int>(port))) {
    bridge.stop();
    return err;
  }
  stderrWrite("wakeup listener ready on :" + std::to_string(port) + "\n");
  Error serveErr = server.serve();
  if (!stopping) {
    bridge.stop();
    return serveErr ? serveErr : makeError("server stopped unexpectedly");
  }
  if (auto err = relayDeregister(f.relay.relay, reg)) {
    stderrWrite("warning: deregister failed: " + err.message() + "\n");
  } else {
    stderrWrite("deregistered\n");
  }
  bridge.stop();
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
  cmd.run = [flags](cli::Invocation& inv) -> Error { return runWakeup(inv.command, *flags); };
}

}  // namespace fenno
