#pragma once
// The lease timer: every interval it probes the slots that hold work or are
// lost (GET /healthz with the identity check), off the routing task, so a
// slot that hangs holds up nobody, and hands the results to the routing
// task as one LeaseCheck, which also looks at the job deadlines then.

#include <chrono>
#include <memory>
#include <vector>

#include "dispatcher/core.h"
#include "dispatcher/model.h"
#include "os/task_group.h"

namespace fenno {

// One probe of each busy or lost slot of `snap`, in name order.
std::vector<SlotProbe> probeSlots(const Snapshot& snap, const Dispatcher& d);

// Runs until the group stops. Without probes only the deadlines are checked.
void startLeaseTimer(TaskGroup& tasks, std::chrono::milliseconds interval, bool probes,
                     const std::shared_ptr<Dispatcher>& d);

}  // namespace fenno
