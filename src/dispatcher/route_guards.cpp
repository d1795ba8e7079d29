#include "dispatcher/route_guards.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "net/message_signature.h"

namespace fenno {

namespace {

const std::set<std::string>& controlPaths() {
  static const std::set<std::string> paths{"/broadcast", "/slot/free", "/slot/opened-pr"};
  return paths;
}

void refuse(const ServerRequest& req, ServerResponse& resp, const Error& why, const char* answer) {
  logLine(fmt::format("dispatcher: refused {} from {}: {}", req.path, peerForLog(req), why.message()));
  resp.text(401, answer);
}

}  // namespace

std::vector<Route> guardRoutes(std::vector<Route> routes, const RouteGuards& guards) {
  for (Route& r : routes) {
    if (r.path == "/wakeup" && guards.records.active()) {
      r.handler = [records = guards.records, inner = std::move(r.handler)](const ServerRequest& req,
                                                                           ServerResponse& resp) {
        if (Error why = records.check(req, unixSecondsNow())) {
          refuse(req, resp, why, "unauthorized: records are taken only when signed or from an allowed source");
          return;
        }
        inner(req, resp);
      };
    } else if (controlPaths().count(r.path) > 0 && !guards.controlSecret.empty()) {
      r.handler = [secret = guards.controlSecret, inner = std::move(r.handler)](const ServerRequest& req,
                                                                                ServerResponse& resp) {
        if (Error why = checkBearer(req, secret)) {
          refuse(req, resp, why, "unauthorized: this route needs Authorization: Bearer <control secret>");
          return;
        }
        inner(req, resp);
      };
    }
  }
  return routes;
}

std::string openPortWarning(const RouteGuards& guards, const std::string& address, int port) {
  if (isLoopbackListenAddress(address)) return "";
  std::vector<std::string> open;
  if (guards.controlSecret.empty()) {
    open = {"broadcast instructions to every agent (/broadcast)", "free any slot (/slot/free)",
            "record a pull request for a slot (/slot/opened-pr)"};
  }
  if (!guards.records.active()) open.insert(open.begin(), "post events in any user's name (/wakeup)");
  if (open.empty()) return "";
  std::string list;
  for (std::size_t i = 0; i < open.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == open.size() ? " and " : ", ") + open[i];
  }
  return fmt::format("listening on {}:{} with no --control-secret{}: anyone who can reach this port can {}",
                     address.empty() ? "0.0.0.0" : address, port,
                     guards.records.active() ? "" : " and no --allow-from", list);
}

}  // namespace fenno
