#include "dispatcher/leases.h"

#include <algorithm>
#include <thread>

#include "base/thread_annotations.h"

namespace fenno {

namespace {

// One round's probes, shared by its threads.
class ProbeRound {
 public:
  explicit ProbeRound(std::vector<SlotProbe> probes, std::vector<SlotConfig> configs)
      : configs_(std::move(configs)), probes_(std::move(probes)) {}

  // Takes slots until none is left.
  void work(const std::function<Error(const SlotConfig&)>& verify) EXCLUDES(mu_) {
    for (;;) {
      std::size_t i = 0;
      {
        MutexLock lock(mu_);
        if (next_ >= configs_.size()) return;
        i = next_++;
      }
      Error err = verify(configs_[i]);  // not under the lock: it may take the call's whole timeout
      MutexLock lock(mu_);
      if (err) probes_[i].error = err.message();
    }
  }
  std::vector<SlotProbe> results() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::move(probes_);
  }

 private:
  const std::vector<SlotConfig> configs_;
  Mutex mu_;
  std::size_t next_ GUARDED_BY(mu_) = 0;
  std::vector<SlotProbe> probes_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<SlotProbe> probeSlots(const std::vector<slotState>& slots,
                                  const std::function<Error(const SlotConfig&)>& verify, std::size_t parallel) {
  std::vector<SlotProbe> probes;
  std::vector<SlotConfig> configs;
  for (const slotState& s : slots) {
    // A free slot is probed only while it owns a pull request: the PR's
    // follow-ups wait for it.
    if (s.Status == SlotStatus::free && s.OpenedPR == 0) continue;
    SlotProbe p;
    p.slot = s.Config.Name;
    p.assignment = s.Assignment;
    p.lost = s.Status == SlotStatus::lost;
    probes.push_back(std::move(p));
    configs.push_back(s.Config);
  }
  const std::size_t threads = std::min(configs.size(), std::max<std::size_t>(parallel, 1));
  ProbeRound round(std::move(probes), std::move(configs));
  {
    std::vector<std::thread> probing;
    probing.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) probing.emplace_back([&round, &verify] { round.work(verify); });
    for (std::thread& t : probing) t.join();
  }
  return round.results();
}

void startLeaseTimer(TaskGroup& tasks, std::chrono::milliseconds interval, bool probes,
                     const std::shared_ptr<Dispatcher>& d) {
  if (interval.count() <= 0) return;
  tasks.spawn("lease timer", [interval, probes, d](const CancelContext& stop) {
    while (stop.sleepFor(interval)) {
      LeaseCheck check;
      if (probes) {
        check.probes = probeSlots(d->snapshot()->slots,
                                  [&d](const SlotConfig& c) { return d->verifySlotIdentity(c); });
      }
      if (stop.cancelled()) return;
      // Nobody waits for the answer; a full inbox skips one round.
      d->submit(std::move(check), {});
    }
  });
}

}  // namespace fenno
