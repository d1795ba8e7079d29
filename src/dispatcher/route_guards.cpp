/*
 * Puts access checks in front of the dispatcher's routes and words the start-up texts that tell
 * which checks are on. guardRoutes picks a check by exact path and guard wraps it around the
 * route's handler; a route that matches no active check passes through unchanged. Only the
 * returned list carries the checks, so that is the one to serve. guardsLine and openPortWarning
 * read the same RouteGuards but only build text.
 */
#include "dispatcher/route_guards.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "net/message_signature.h"

namespace fenno {

namespace {

const std::set<std::string>& controlPaths() {
  static const std::set<std::string> paths{"/broadcast", "/slot/free", "/slot/opened-pr"};
  return paths;
}

// The precise reason goes to the log alone; the client gets the fixed text in `answer`.
void refuse(const ServerRequest& req, ServerResponse& resp, const Error& why, const char* answer) {
  logLine(fmt::format("dispatcher: refused {} from {}: {}", req.path, peerForLog(req), why.message()));
  resp.text(401, answer);
}

}  // namespace

// Puts `refuses` (true: it answered in `resp`) in front of the route's
// handler, whichever kind it has.
static void guard(Route& r, std::function<bool(const ServerRequest&, ServerResponse&)> refuses) {
  if (r.handler) {
    // The old handler is moved into the closure before the assignment replaces it, so the wrapper
    // calls the original and not itself.
    r.handler = [refuses, inner = std::move(r.handler)](const ServerRequest& req, ServerResponse& resp) {
      if (!refuses(req, resp)) inner(req, resp);
    };
  }
  if (r.deferred) {
    r.deferred = [refuses, inner = std::move(r.deferred)](const ServerRequest& req, DeferredReply reply) {
      // A deferred route has no response yet, so the check fills a local one, sent only on
      // refusal. Returning there keeps `inner` from getting a reply already used.
      ServerResponse resp;
      if (refuses(req, resp)) {
        reply(std::move(resp));
        return;
      }
      inner(req, std::move(reply));
    };
  }
}

std::vector<Route> guardRoutes(std::vector<Route> routes, const RouteGuards& guards) {
  for (Route& r : routes) {
    if (r.path == "/wakeup" && guards.records.active()) {
      // The guard is captured by value because the handlers outlive this call and its `guards`
      // reference.
      guard(r, [records = guards.records](const ServerRequest& req, ServerResponse& resp) {
        if (Error why = records.check(req, unixSecondsNow())) {
          refuse(req, resp, why, "unauthorized: records are taken only when signed or from an allowed source");
          return true;
        }
        return false;
      });
    } else if (controlPaths().count(r.path) > 0 && !guards.controlSecret.empty()) {
      guard(r, [secret = guards.controlSecret](const ServerRequest& req, ServerResponse& resp) {
        if (Error why = checkBearer(req, secret)) {
          refuse(req, resp, why, "unauthorized: this route needs Authorization: Bearer <control secret>");
          return true;
        }
        return false;
      });
    }
  }
  return routes;
}

std::string guardsLine(const RouteGuards& guards, const std::vector<SlotConfig>& slots) {
  std::vector<std::string> signedSlots;
  for (const SlotConfig& s : slots) {
    if (!s.Secret.empty()) signedSlots.push_back(s.Name);
  }
  // Empty only when all three guards are off; one signed slot is enough for a line.
  if (signedSlots.empty() && !guards.records.active() && guards.controlSecret.empty()) return "";
  std::string line = "dispatcher: guards: signed slots=" + (signedSlots.empty() ? "none" : join(signedSlots, ","));
  line += guards.controlSecret.empty() ? " control routes=open" : " control routes=need the control secret";
  if (guards.records.active()) {
    const std::size_t n = guards.records.allowFrom.size();
    line += " /wakeup unsigned from=loopback";
    if (n > 0) line += fmt::format(" and {} allowed block{}", n, n == 1 ? "" : "s");
  } else {
    line += " /wakeup=open";
  }
  return line;
}

std::string openPortWarning(const RouteGuards& guards, const std::string& address, int port) {
  if (isLoopbackListenAddress(address)) return "";
  std::vector<std::string> open;
  if (guards.controlSecret.empty()) {
    open = {"broadcast instructions to every agent (/broadcast)", "free any slot (/slot/free)",
            "record a pull request for a slot (/slot/opened-pr)"};
  }
  // Put first so that /wakeup leads the list whether or not control routes follow.
  if (!guards.records.active()) open.insert(open.begin(), "post events in any user's name (/wakeup)");
  if (open.empty()) return "";
  std::string list;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // Four entries read "a, b, c and d": only the last index, 3, meets i + 1 == 4 and takes " and
    // ".
    list += (i == 0 ? "" : i + 1 == open.size() ? " and " : ", ") + open[i];
  }
  return fmt::format("listening on {} with no --control-secret{}: anyone who can reach this port can {}",
                     listenAddressText(address, port),
                     guards.records.active() ? "" : " and no --allow-from", list);
}

}  // namespace fenno
