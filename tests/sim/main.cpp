// fenno_sim: runs the routing core's simulation over a budget of seeds.
//   fenno_sim [--seeds N] [--from S] [--steps M]   a budget of seeds
//   fenno_sim --seed S [--verbose]                 one seed, to replay it
//   --keep-going: run the whole budget, listing every failing seed
// The regression seeds (faults found before) run first, every time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/world.h"

namespace {

// Each of these found a fault once; they stay to keep it fixed.
const std::vector<uint64_t> regressionSeeds = {
    3,    // a busy slot whose /healthz timed out at start was freed while its agent worked on
    133,  // a crash between a delivery and its save: the slot that had the work was free after it
    252,  // the hand-out saved before its delivery, undone unsaved, then a crash: the queued copy was gone;
          // later, a restart that freed a slot whose listener was gone forgot its work
    101290,  // a slot lost while its agent worked on and refused the stop: the work ran twice (fenced agent)
    107067,  // the same past the job deadline
    32571,   // stale failed probes marked lost a slot whose listener refused the stop: its agent ran on beside the
             // next one (the old oracle left such agents out)
    61250,   // a dispatch kept for after the agent's done, whose stop the listener refused: the agent that read
             // it later was taken for a live one (the simulator's own model)
    228,   // a record without its comment's id, answered on Forgejo, left its print: the sweep took the next
           // identical comment for it and dropped it
    2190,  // a start without the state file left free a slot whose hand-out named no request: its issue's next
           // request went to a second agent
    25430,  // a listener that hung at a start without the state file: its agent worked on unknown to the core
            // beside the next agent on its issue (a limit of the rebuild, now counted; the simulator's model)
    221938,  // a slot restored from its listener, gone at the next load: its request, whose intent it did not
             // keep, stayed handled and was lost
    570569,  // a stop that reached a hung listener but not the state file: a follow-up under the stopped
             // assignment set its agent to work again, and the next stop was dropped as a repeat
    530385,  // an acknowledgement owed at a restart, posted after a newer identical comment, answered it too
    612564,  // the same
    194244,  // a record without its comment's id left an identical stop to the sweep, which took it for
             // answered by an acknowledgement of another request on the issue, decided after it
    383135,  // the simulator's own: a follow-up that freed a slot whose work was over there and went to it anew,
             // then a crash; the work it replaced was taken for lost
    673196,  // the simulator's own: a dispatch an unknown agent kept across a start without the state file ran
             // on in its ledger (also 659201)
    659201,
    757738,  // the simulator's own: work that a later start learnt from its listener was still left out
    199034,  // the simulator's own: a dispatch on the same issue, handed out after that start, was left out too
    637673,  // the simulator's own: a stop of a slot restored from its listener did not answer its request
    78627,   // a start without the state file: two listeners named one issue, and the one that kept a finished
             // hand-out was taken over the one at work; the next request went to a second agent
    1119246,  // a slot restored from its listener was done by a fresh agent session, then a restart from the
              // file forgot that the request's pick-up was never posted: the sweep took it for handled
    3057330,  // records without their comment's id: two identical stops answered by one acknowledgement, then a
              // late repeat of a record ran as new and stood for the next identical stop, which was dropped
    4034577,  // a stop reached the listener but not the state file; a follow-up from a record without its
              // comment's id carried no request, so the listener passed it on under the stopped assignment
};

bool runOne(const fenno::sim::RunOptions& o, const char* self, int& steps, int& crashes, int& losses, int& unknown, int& races, int& unseen, int& never) {
  fenno::sim::RunResult r = fenno::sim::runSeed(o);
  steps += r.steps;
  crashes += r.crashes;
  losses += r.losses;
  unknown += r.unknownAgents;
  races += r.races;
  unseen += r.unseenFrees;
  never += r.neverBegun;
  if (r.ok) return true;
  std::fprintf(stderr, "%s\nseed %llu failed: %s\nreplay: %s --seed %llu --steps %d --verbose\n", r.trace.c_str(),
               static_cast<unsigned long long>(o.seed), r.violation.c_str(), self,
               static_cast<unsigned long long>(o.seed), o.steps);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seeds = 200;
  uint64_t from = 1;
  bool one = false;
  bool keepGoing = false;
  fenno::sim::RunOptions opt;
  if (const char* env = std::getenv("FENNO_SIM_SEEDS"); env != nullptr && *env != '\0')
    seeds = std::strtoull(env, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seeds") {
      seeds = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--from") {
      from = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--seed") {
      opt.seed = std::strtoull(value().c_str(), nullptr, 10);
      one = true;
    } else if (a == "--steps") {
      opt.steps = std::atoi(value().c_str());
    } else if (a == "--keep-going") {
      keepGoing = true;
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seeds N] [--from S] [--steps M] [--keep-going] | --seed S [--verbose]\n", argv[0]);
      return 2;
    }
  }
  int steps = 0;
  int crashes = 0;
  int losses = 0;
  int unknown = 0;
  int races = 0;
  int unseen = 0;
  int never = 0;
  if (one) return runOne(opt, argv[0], steps, crashes, losses, unknown, races, unseen, never) ? 0 : 1;

  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  uint64_t ran = 0;
  for (uint64_t s : regressionSeeds) {
    opt.seed = s;
    failed += runOne(opt, argv[0], steps, crashes, losses, unknown, races, unseen, never) ? 0 : 1;
    ++ran;
  }
  for (uint64_t s = from; s < from + seeds && (failed == 0 || keepGoing); ++s) {
    opt.seed = s;
    failed += runOne(opt, argv[0], steps, crashes, losses, unknown, races, unseen, never) ? 0 : 1;
    ++ran;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%llu seeds, %d steps, %d crashes (%d losing the state file) in %.2f s (%.0f seeds/s, %.0f steps/s); counted, not failed: %d dispatches "
      "that reached a fresh agent session before its done, %d unbegun works freed by a done naming no assignment (%d begun by no agent at all), %d agents at work whose "
      "listener could not report at a start without the state file%s\n",
      static_cast<unsigned long long>(ran), steps, crashes, losses, secs, secs > 0 ? ran / secs : 0.0,
      secs > 0 ? steps / secs : 0.0, races, unseen, never, unknown, failed ? fmt::format(", {} FAILED", failed).c_str() : "");
  return failed ? 1 : 0;
}
