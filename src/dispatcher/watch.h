#pragma once

// What an operator sees of a running dispatcher: GET /metrics, the status
// page at GET /, and the decision log. It watches the core as an observer
// of its decisions (on the routing task), counts the calls to the slots'
// listeners through a gateway it wraps, and reads the published snapshot
// when scraped or viewed. Nothing it serves blocks on the routing task.
//
// Locks: mu_ guards the slots' last contact and when each queued request
// arrived; the metrics, the history and the log have their own. None is
// held across a call out.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "base/thread_annotations.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/model.h"
#include "dispatcher/status_page.h"

namespace fenno {

class DispatcherWatch : public DecisionObserver, public std::enable_shared_from_this<DispatcherWatch> {
 public:
  struct Options {
    std::string repo;
    std::string forgejoURL;   // base of the page's issue links
    std::string decisionLog;  // empty: no log file
    Clock clock;              // default: the local clock
  };
  // Opens the decision log (its last 50 lines fill the page's history).
  static Result<std::shared_ptr<DispatcherWatch>> open(Options opts);

  // Counts deliveries and identity checks, and remembers each slot's last
  // contact (a failed one marks the slot lost on the page).
  std::shared_ptr<SlotGateway> watchGateway(std::shared_ptr<SlotGateway> inner);
  // The dispatcher to read; set once, before serving.
  void watch(const std::shared_ptr<const Dispatcher>& d) { dispatcher_ = d; }

  void onDecision(const Decision& d) override;
  void acknowledged(AckOutcome o) { acks_.inc(ackOutcomeName(o)); }
  void renewed(const Error& err) { renewals_.inc(err ? "failed" : "ok"); }
  void swept(const Error& err) { sweeps_.inc(err ? "failed" : "ok"); }

  // GET / and GET /metrics.
  std::vector<Route> routes();
  StatusView view() const;
  std::string metricsText() const { return metrics_.render(); }

 private:
  class CountingGateway;
  explicit DispatcherWatch(Options opts, std::unique_ptr<DecisionLog> log, std::vector<Decision> seed);
  void contact(const std::string& slot, bool ok) EXCLUDES(mu_);
  // When each queued request arrived, as far as this process saw it; work
  // restored from the state file counts from the first look.
  std::map<WorkKey, Time> queueTimes(const std::deque<queuedWork>& queue) const EXCLUDES(mu_);
  // Drops the times of work no longer in `queue`.
  void forgetUnqueued(const std::deque<queuedWork>& queue) const REQUIRES(mu_);

  const Options opts_;
  const std::unique_ptr<DecisionLog> log_;
  DecisionHistory history_;
  // Set before serving; weak, since the dispatcher holds this observer.
  std::weak_ptr<const Dispatcher> dispatcher_;

  Metrics metrics_;
  Metrics::Counter& requests_;
  Metrics::Counter& deliveries_;
  Metrics::Counter& identity_;
  Metrics::Counter& acks_;
  Metrics::Counter& renewals_;
  Metrics::Counter& sweeps_;
  Metrics::Histogram& decisionTime_;

  mutable Mutex mu_;
  std::map<std::string, bool> lastContactOK_ GUARDED_BY(mu_);
  mutable std::map<WorkKey, Time> queuedAt_ GUARDED_BY(mu_);
};

}  // namespace fenno
