#pragma once

// Who may use the dispatcher's routes: /wakeup takes unsigned records only
// from loopback and the allowed sources once a secret or a source list is
// set; /broadcast, /slot/free and /slot/opened-pr need the control secret
// as a bearer token once one is set. The listings and /healthz stay open.

#include <string>
#include <vector>

#include "dispatcher/model.h"
#include "net/request_guards.h"

namespace fenno {

struct RouteGuards {
  RecordGuard records;        // for /wakeup; its secret is the control secret
  std::string controlSecret;  // empty: the control routes are open
};

// The routes with their guards in front; a refusal is answered 401 and
// logged, and the handler never runs.
std::vector<Route> guardRoutes(std::vector<Route> routes, const RouteGuards& guards);

// What is guarded, for the start-up log (never a secret), or empty when
// nothing is: "dispatcher: guards: signed slots=a,b control routes=need the
// control secret /wakeup unsigned from=loopback and 1 allowed block".
std::string guardsLine(const RouteGuards& guards, const std::vector<SlotConfig>& slots);

// The start-up warning for a dispatcher that other hosts can reach and that
// guards nothing, or empty.
std::string openPortWarning(const RouteGuards& guards, const std::string& address, int port);

}  // namespace fenno
