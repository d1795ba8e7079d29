// `agent register` and `agent deregister`: one-shot relay registration.
#include <memory>

#include "agent/commands.h"
#include "base/log.h"
#include "cli/command.h"
#include "net/http_client.h"
#include "shell/relay.h"

namespace fenno {

namespace {

// Both commands share this body; `registering` is captured by value and picks the texts and the
// relay call when the command runs.
void addRelayCommand(cli::Command& agent, bool registering) {
  auto& cmd = registering ? agent.add("register", "Register a wakeup URL with the relay (one-shot)")
                          : agent.add("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  // The closure runs after this function has returned, so it shares ownership of the flags.
  auto flags = std::make_shared<RelayFlags>();
  addRelayFlags(cmd, *flags);
  cmd.run = [flags, registering](cli::Invocation&) -> Error {
    const RelayFlags& f = *flags;
    // An issue of 0 counts as not given; with both an issue and a branch, both are passed on.
    if (f.issue == 0 && f.branch.empty()) return makeError("one of --issue or --branch is required");
    if (f.url.empty()) {
      return makeError(registering ? "--url is required for register" : "--url is required for deregister");
    }
    agentRegistration reg{f.repo, f.issue, f.branch, f.url};
    if (registering) {
      if (auto err = relayRegister(f.relay, reg)) return wrapError("registering: ", err);
    } else {
      if (auto err = relayDeregister(f.relay, reg)) return wrapError("deregistering: ", err);
    }
    // Reached only when the relay call returned no error. The call used the URLs as given; only
    // the printed ones go through urlForDisplay.
    stdoutWrite(std::string(registering ? "registered" : "deregistered") + ": relay=" + urlForDisplay(f.relay) +
                " repo=" + f.repo + " url=" + urlForDisplay(f.url) + "\n");
    return {};
  };
}

}  // namespace

void addRelayCommands(cli::Command& agent) {
  addRelayCommand(agent, true);
  addRelayCommand(agent, false);
}

}  // namespace fenno
