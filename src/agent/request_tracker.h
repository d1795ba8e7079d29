#pragma once

// What the listener knows of the dispatcher's messages it passed on: the
// requests already handed to the agent (so a redelivery after a dispatcher
// crash never reaches it twice) and the slot's current assignment (so
// `agent done` can name it, and a restarted dispatcher can read it back from
// /healthz).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace fenno {

struct SlotAssignment {
  int64_t id = 0;       // the dispatcher's assignment number
  std::string request;  // the request that began it
  std::string repo;     // empty for chat work
  int64_t issue = 0;
  std::string since;  // RFC 3339, when the listener passed it on
};

class RequestTracker {
 public:
  enum class Seen {
    passOn,  // new to the agent
    repeat,  // passed on before: dropped
    ended,   // a follow-up to work whose agent is saying done: refused
    over,    // a follow-up to work stopped or done here: refused
  };

  explicit RequestTracker(std::size_t keep = 1000) : keep_(keep) {}

  // Looks at one notification body passed on at `now()` (RFC 3339, asked
  // for only when an assignment begins). `repeat` when it repeats a
  // message already passed on: the same event type, `request` and
  // `assignment`; `ended` for a follow-up under an assignment whose agent
  // is saying done, `over` for one under the assignment a stop or a done
  // ended here (a dispatcher that lost that decision in a crash sends it
  // on: the agent left that work, and its next stop would be dropped as a
  // repeat). A request handed out again under a new assignment (its
  // slot was lost and came back) is new to the agent. Bodies without a
  // `request` always pass.
  Seen classify(std::string_view body, const std::function<std::string()>& now);
  // Whether it passes, at a fixed `now`.
  bool observe(std::string_view body, const std::string& now) {
    return classify(body, [&now] { return now; }) == Seen::passOn;
  }

  // The agent is saying `assignment` done (before it tells the
  // dispatcher): a follow-up under it from now on would reach nobody, so
  // it is refused and the dispatcher hands it on later as new work. False
  // when it is not the current one. Kept in the snapshot, so a listener
  // restarted before the done still refuses them.
  bool beginFinishing(int64_t assignment);

  // The agent reported `assignment` done and the dispatcher took it (or
  // had moved on already): it is no longer current. False when it was not.
  bool finish(int64_t assignment);
  const std::optional<SlotAssignment>& current() const { return current_; }
  // Whether the snapshot changed since the last call.
  bool takeChanged() { return std::exchange(changed_, false); }

  // {"assignment": {...} | null, "seen": [...]}, and back.
  Json snapshot() const;
  void restore(const Json& snapshot);

 private:
  void remember(const std::string& key);

  std::size_t keep_;
  std::deque<std::string> order_;
  std::set<std::string> seen_;
  std::optional<SlotAssignment> current_;
  int64_t finishing_ = 0;  // the current assignment, once its agent began saying done
  int64_t over_ = 0;       // the last assignment a stop or a done ended
  bool changed_ = false;
};

}  // namespace fenno
