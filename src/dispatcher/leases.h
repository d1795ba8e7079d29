#pragma once
// The lease timer: every interval it probes the slots that hold work or are
// lost (GET /healthz with the identity check), off the routing task, so a
// slot that hangs holds up nobody, and hands the results to the routing
// task as one LeaseCheck, which also looks at the job deadlines then.
//
// Threads: the timer's task, and for each round up to parallelProbes probe
// threads it starts and joins, so that a slot whose machine is gone (a
// connect timeout) costs the round one timeout, not one per such slot. The
// round's lock guards only the next slot to probe and the results.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "dispatcher/core.h"
#include "dispatcher/model.h"
#include "os/task_group.h"

namespace fenno {

inline constexpr std::size_t parallelProbes = 8;

// One probe of each busy or lost slot of `slots`, in their order, with at
// most `parallel` at a time; `verify` is the identity check.
std::vector<SlotProbe> probeSlots(const std::vector<slotState>& slots,
                                  const std::function<Error(const SlotConfig&)>& verify,
                                  std::size_t parallel = parallelProbes);

// Runs until the group stops. Without probes only the deadlines are checked.
void startLeaseTimer(TaskGroup& tasks, std::chrono::milliseconds interval, bool probes,
                     const std::shared_ptr<Dispatcher>& d);

}  // namespace fenno
