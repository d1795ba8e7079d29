#include "dispatcher/leases.h"

namespace fenno {

std::vector<SlotProbe> probeSlots(const Snapshot& snap, const Dispatcher& d) {
  std::vector<SlotProbe> out;
  for (const slotState& s : snap.slots) {
    if (s.Status == SlotStatus::free) continue;
    SlotProbe p;
    p.slot = s.Config.Name;
    p.assignment = s.Assignment;
    p.lost = s.Status == SlotStatus::lost;
    if (Error err = d.verifySlotIdentity(s.Config)) p.error = err.message();
    out.push_back(std::move(p));
  }
  return out;
}

void startLeaseTimer(TaskGroup& tasks, std::chrono::milliseconds interval, bool probes,
                     const std::shared_ptr<Dispatcher>& d) {
  if (interval.count() <= 0) return;
  tasks.spawn("lease timer", [interval, probes, d](const CancelContext& stop) {
    while (stop.sleepFor(interval)) {
      LeaseCheck check;
      if (probes) check.probes = probeSlots(*d->snapshot(), *d);
      if (stop.cancelled()) return;
      // Nobody waits for the answer; a full inbox skips one round.
      d->submit(std::move(check), {});
    }
  });
}

}  // namespace fenno
