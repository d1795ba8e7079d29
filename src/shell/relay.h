#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace cli {
class Command;
}

namespace fenno {

// One registration at the webhook relay.
struct agentRegistration {
  std::string Repo;
  int64_t Issue = 0;
  std::string Branch;
  std::string URL;
};
std::string encodeRegistration(const agentRegistration& r);

// The record that arrives at every /wakeup endpoint.
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;
};
// Members in declared order, empty ones left out (but "event" and "repo").
Json wakeupEventToJson(const wakeupEvent& e);
// Lenient decode of an object; unknown keys ignored. `path` names the value
// in its document, for errors.
Result<wakeupEvent> wakeupEventFromJson(const Json& j, std::string_view path = {});

// Time limit of every relay call.
inline constexpr int relayTimeoutSeconds = 15;

// `cancel`, when given, ends a call in flight.
Error relayCall(const std::string& method, const std::string& endpoint, const agentRegistration& reg,
                const CancelContext* cancel = nullptr);
Error relayRegister(const std::string& relayURL, const agentRegistration& reg);
Error relayDeregister(const std::string& relayURL, const agentRegistration& reg);

// How often a service sends its registration again.
inline constexpr std::chrono::hours relayRefreshInterval{12};

// The refresh timer of both services: every `interval`, the first time one
// interval from now, registers `reg` again and hands the outcome (no error
// on success) to `report`. Returns once `stop` is cancelled.
void refreshRegistration(const CancelContext& stop, const std::string& relayURL, const agentRegistration& reg,
                         const std::function<void(const Error&)>& report,
                         std::chrono::milliseconds interval = relayRefreshInterval);

// The host's first non-loopback IPv4 address.
Result<std::string> lanIP();
// "http://<ip>:<port>/wakeup"
std::string wakeupURL(const std::string& ip, int64_t port);

// The shared relay flags of the agent commands.
struct RelayFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};
void addRelayFlags(cli::Command& command, RelayFlags& flags);

}  // namespace fenno
