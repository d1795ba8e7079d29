#pragma once
// The promise the simulator holds the dispatcher to: every request reaches
// exactly one agent, or is answered with a comment that says why not. The
// ledger sees what the agents see (what their listeners pass on, and when
// they stop) and what the dispatcher answered; the world tells it.
//
// While faults strike: a request runs under at most one live assignment at
// a time. A second one is allowed only once the first has ended for its
// agent (done, told to stop, gone with its machine); an agent that works on
// because its stop never reached it is live, so a hand-out to a second agent
// then is a double. Once the world settles: each request was answered, or
// was run by an agent to its end (done or stopped), its last run not one
// that ended with its machine.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fenno::sim {

class RequestLedger {
 public:
  // A request that must be run or answered (a /claude comment, a chat
  // message); `what` names it in violations. Requests of one non-empty
  // `alike` are interchangeable: identical comments whose records do not
  // name them, which the dispatcher can only count, not tell apart.
  // A chat message (`settles` false) is held to the first rule only: the
  // simulated relay may drop it, and the Matrix loop that would read it
  // again is not simulated.
  void made(int request, std::string what, std::string alike = {}, bool settles = true);
  // The agent of `slot` began `request` under `assignment` (a hand-out, or a
  // follow-up taken into the work in hand). Superseded work of the same
  // agent ends first. Returns a violation, or empty.
  std::string started(int request, const std::string& slot, int64_t assignment);
  // The agent of `slot` stopped everything it ran: "done", "stopped" (a stop
  // reached it), "gone" (its machine went away).
  void ended(const std::string& slot, const std::string& how);
  // The dispatcher answered the request instead of running it (or ending
  // its run): refused, seen late, stopped on request, past its deadline.
  void answered(int request, const std::string& why);
  // The same for every request run under the slot's `assignment`.
  void answeredAll(const std::string& slot, int64_t assignment, const std::string& why);
  // `older` was taken over by `newer` on the same issue (a queued intent
  // replaced): it is settled when `newer` is.
  void supersede(int older, int newer);
  // After the quiet phase: the first request left neither run nor answered.
  std::string settled() const;
  // Whether an agent runs or ran `request` under the slot's `assignment`
  // (a run that went with its machine aside).
  bool ranUnder(const std::string& slot, int64_t assignment, int request) const;
  bool isSettled(int request) const { return settledOne(request, 0); }
  bool ran(int request) const { return requests_.count(request) && !requests_.at(request).runs.empty(); }
  bool live(const std::string& slot) const { return runs_.count(slot) && !runs_.at(slot).empty(); }

 private:
  struct Run {
    std::string slot;
    int64_t assignment = 0;
    std::string end;  // empty while live
  };
  struct Request {
    std::string what;
    std::vector<Run> runs;
    std::string answer;
    int supersededBy = 0;
    std::string alike;
    bool settles = true;
  };
  bool settledOne(int request, int depth) const;

  std::map<int, Request> requests_;
  std::map<std::string, std::set<int>> runs_;  // the live requests of each slot's agent
  std::map<std::string, int> spare_;  // answers beyond one for a request of this alike
};

}  // namespace fenno::sim
