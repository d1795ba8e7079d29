#pragma once
// The deterministic simulator of the dispatcher's routing core: the real
// RoutingCore, driven single-threaded as the routing task drives it, with
// simulated slots, relay, Forgejo, clock and state file, all from one seed.
// Crashes strike at step boundaries (before and after each delivery, save
// and acknowledgement) and the core restarts from what the disk kept; now
// and then the state file goes with the crash, and the core rebuilds from
// what the slots' listeners report and what Forgejo shows (the comments the
// core posted are on their issues, with their markers). After
// every step the rules are checked; a run ends with a quiet phase in which
// every queued request must be handed out, and every hand-out's pick-up and
// every saved decision's comment must have been posted at least once (a
// restart posts what the file owes, as the real start does).

#include <cstdint>
#include <string>

namespace fenno::sim {

struct RunOptions {
  uint64_t seed = 1;
  int steps = 400;       // steps with faults, before the quiet phase
  bool verbose = false;  // print the trace as it goes
};

struct RunResult {
  bool ok = true;
  std::string violation;  // what failed, when !ok
  std::string trace;      // the last steps, when !ok
  int steps = 0;          // steps taken (both phases)
  int crashes = 0;
  int losses = 0;  // of those, crashes that lost the state file
  int unknownAgents = 0;  // agents at work whose listener could not report at a start without it
  int races = 0;  // dispatches that reached an agent after it finished
  int unseenFrees = 0;  // works freed by a done that named no assignment, unbegun
  int neverBegun = 0;   // of those, works no agent had begun at all
};

RunResult runSeed(const RunOptions& options);

}  // namespace fenno::sim
