#pragma once

// What the dispatcher tells and checks once it serves: its effective
// configuration on one log line, then whether its Forgejo token is
// accepted, its state directory writable and each slot's listener the slot
// it is configured as. Failed checks are warnings: a slot may come up later,
// and Forgejo may be down for a moment.

#include <string>
#include <vector>

#include "net/http_client.h"
#include "dispatcher/model.h"

namespace fenno {

struct StartupFacts {
  int port = 0;
  std::string url;  // registered with the relay (+ "/wakeup") and sent to agents
  std::vector<SlotConfig> slots;
  std::string forgejoURL;
  std::string forgejoToken;  // checked, never shown
  std::string stateFile;     // empty: state is not kept
  bool matrixIntake = false;
  std::string repo;           // the repository served
  bool allowWriters = false;  // the writers check asks Forgejo for permissions
};

// "dispatcher: config port=... url=... slots=a,b forgejo=... state=... matrix=on"
std::string startupConfigLine(const StartupFacts& f);

// One text per failed check, for warnLine; empty when all pass. Makes one
// GET /api/v1/user to Forgejo (and, with allowWriters, one GET of the
// repository) and one GET /healthz to each slot.
std::vector<std::string> startupWarnings(const HttpClient& client, const StartupFacts& f);

}  // namespace fenno
