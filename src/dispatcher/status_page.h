#pragma once

// The status page at GET /: the slots, the queue and the last decisions as
// one HTML document with its CSS and a little script, no outside assets.
// The state is in the HTML itself, so the page is whole with scripts off;
// with scripts on it fetches itself every few seconds and swaps the state
// in. Every text that came from outside (comments, names, senders) is
// escaped here.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "dispatcher/decision.h"

namespace fenno {

struct PageSlot {
  std::string name;
  bool busy = false;
  bool lost = false;  // its listener stopped answering, or answers as another slot
  bool marked = false;  // marked lost: its work went back to the queue; repo, issue and since are of then
  std::string repo;   // empty for chat work
  int64_t issue = 0;
  int64_t assignment = 0;
  Time since;         // zero when unknown
  int64_t openedPR = 0;
};

struct PageQueued {
  std::string repo;
  int64_t issue = 0;
  std::string intent;
  std::string sender;
  Time since;  // zero when unknown
};

struct StatusView {
  std::string repo;        // the dispatcher's own repository
  std::string forgejoURL;  // base of the issue links; empty: no links
  Time now;
  std::vector<PageSlot> slots;
  std::vector<PageQueued> queue;        // oldest first
  std::vector<Decision> decisions;      // newest first
};

std::string renderStatusPage(const StatusView& v);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view s);
// "3h 05m", "12m 40s", "35s".
std::string shortDuration(int64_t seconds);

}  // namespace fenno
