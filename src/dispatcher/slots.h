#pragma once
// The dispatcher's model types and the seam to the slots' listeners.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "shell/relay.h"

namespace fenno {

// One configured slot, fixed for the life of the process.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL of the slot's wakeup listener
  std::string Token;  // the slot's own Forgejo token, or empty; never stored or shown
  std::string Secret;  // signs every message to the slot, or empty; never stored or shown
};

// lost: the slot's listener stopped answering while it had work; the work
// went back to the queue, and the slot takes none until it answers again.
enum class SlotStatus { free, busy, lost };
// "free", "busy" or "lost", as stored and shown.
const char* slotStatusName(SlotStatus s);

// The key that one piece of work has: at most one slot works on it and the
// queue holds it at most once. Chat work shares the key ("", 0).
struct WorkKey {
  std::string repo;
  int64_t issue = 0;
  bool operator==(const WorkKey&) const = default;
  auto operator<=>(const WorkKey&) const = default;
};

struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  WorkKey key() const { return {Evt.Repo, Evt.Issue}; }
};

// What a slot had when it was marked lost: told to stop when it is back.
struct LostLease {
  Time at;  // when it was marked lost
  WorkKey work;
  int64_t assignment = 0;
  std::string request;
};

struct slotState {
  SlotConfig Config;
  SlotStatus Status = SlotStatus::free;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;
  int64_t OpenedPR = 0;
  // The hand-out the slot works on: a number new for each, saved, named in
  // every message to the slot and by the agent's free and opened-PR.
  int64_t Assignment = 0;
  std::string Request;       // the request that began it, when known
  int64_t LastFreed = 0;     // the assignment last freed (a repeated done is no error)
  // The request that began the work in hand, to queue again should the
  // slot be lost; only while busy (none for work restored from older files).
  std::optional<queuedWork> Work;
  std::optional<LostLease> Lost;  // only while lost

  bool busyWith(const WorkKey& k) const {
    return Status == SlotStatus::busy && AssignedRepo == k.repo && AssignedIssue == k.issue;
  }
};

// The stored and shown forms share their key rules.
Json slotStateFieldsToJson(const slotState& s);
Json queuedWorkToJson(const queuedWork& w);

// What became of one message sent to a listener. A call that broke off
// after the request may have left (cut, timed out, cancelled) may have
// reached the slot: it counts as made, since the slot may act on it.
struct Delivery {
  enum class Outcome { delivered, refused, unknown };
  Outcome outcome = Outcome::delivered;
  Error error;  // set unless delivered
  int status = 0;  // the listener's HTTP status when it answered and said no
  bool handedOut() const { return outcome != Outcome::refused; }
  static Delivery ok() { return {}; }
  static Delivery refusedWith(Error e) { return {Outcome::refused, std::move(e)}; }
  static Delivery unknownWith(Error e) { return {Outcome::unknown, std::move(e)}; }
  static Delivery refusedWithStatus(int status, Error e) { return {Outcome::refused, std::move(e), status}; }
};

// The work a listener says its slot holds: the last hand-out it passed on
// and has not heard the end of.
struct SlotReport {
  int64_t assignment = 0;  // 0: none
  std::string request;
  std::string repo;  // empty for chat work
  int64_t issue = 0;
  std::string since;  // RFC 3339, as the listener wrote it
};

// What the dispatcher asks of a slot's listener: the seam that tests and
// the simulator fake. Called from the routing task and from broadcasts.
class SlotGateway {
 public:
  virtual ~SlotGateway() = default;
  // The identity check against the listener's /healthz.
  virtual Error verifyIdentity(const SlotConfig& slot) = 0;
  // The identity check, and the work the listener reports. By default the
  // check alone, reporting none.
  virtual Result<SlotReport> currentWork(const SlotConfig& slot) {
    if (Error err = verifyIdentity(slot)) return err;
    return SlotReport{};
  }
  // POSTs one message to the listener's /wakeup.
  virtual Delivery deliver(const SlotConfig& slot, const std::string& message) = 0;
};
// The listeners over HTTP, 5 seconds per call; `stop` ends calls in flight.
std::shared_ptr<SlotGateway> newHttpSlotGateway(const CancelContext& stop);
// Whether a failed HTTP exchange could have reached the peer: only a
// failure to look the host up, to connect or to set up TLS rules it out.
bool requestMayHaveArrived(const Error& err);

using Clock = std::function<Time()>;

inline constexpr const char* defaultIntent = "(no specific instructions)";
inline constexpr std::size_t maxEventBody = 65536;

// Result of parsing a comment for a /claude command.
struct ClaudeCommand {
  std::string intent;
  bool stop = false;
  bool found = false;
};
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace fenno
