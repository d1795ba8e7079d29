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
  // The request's id where the dispatcher knows it (a Forgejo comment id, a
  // Matrix event id); not part of the record.
  std::string Request;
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

// How often a service sends its registration again. The call is idempotent,
// and a relay that restarted has forgotten every registration: a short
// interval bounds how long nothing arrives.
inline constexpr std::chrono::minutes relayRefreshInterval{5};
// After a failed renewal: the first retry, doubled after each failure up to
// the interval.
inline constexpr std::chrono::seconds relayRetryFirst{5};

struct RefreshSchedule {
  std::chrono::milliseconds interval = relayRefreshInterval;
  std::chrono::milliseconds firstRetry = relayRetryFirst;
};
// The wait before the next renewal after `failures` failures in a row.
std::chrono::milliseconds refreshDelay(const RefreshSchedule& s, int failures);

// The refresh timer of both services: one interval from now, then after
// each success one interval later and after each failure sooner (the
// schedule's backoff), registers `reg` again and hands the outcome (no
// error on success) to `report`. Returns once `stop` is cancelled.
void refreshRegistration(const CancelContext& stop, const std::string& relayURL, const agentRegistration& reg,
                         const std::function<void(const Error&)>& report, const RefreshSchedule& schedule = {});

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
