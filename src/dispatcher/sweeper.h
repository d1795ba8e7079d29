#pragma once
// Forgejo is the record of requests; the webhook is a doorbell. The sweeper
// reads a repository's comments since its watermark and hands each /claude
// comment to the routing core with its comment id, which the core handles
// once: at start, on each issue_comment record (coalesced: one sweep runs,
// at most one more waits) and on a timer. Each sweep also stops the work of
// a busy slot whose pull request Forgejo reports closed since the work
// began. An acknowledgement counts only when the dispatcher's account (or a
// slot's) wrote it. One task; its lock guards only the generation counters
// and is never held across a call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "net/http_client.h"
#include "os/task_group.h"

namespace fenno {

class Dispatcher;

class Sweeper {
 public:
  struct Options {
    std::string forgejoURL;
    std::string token;
    std::string repo;
    std::chrono::milliseconds interval{60000};  // 0: no timer (start and records still sweep)
    std::chrono::milliseconds catchUpWindow{std::chrono::hours(24)};
    std::string windowText = "24h";  // the window as the comment names it
    std::function<void(const Error&)> onSwept;  // after each sweep, on the sweeping task
    // The slots' own tokens (empty ones left out): their pick-up comments
    // are the dispatcher's acknowledgements too.
    std::vector<std::string> slotTokens;
  };
  Sweeper(Options opts, std::shared_ptr<Dispatcher> dispatcher);

  // The sweeping task: a sweep at once, then on requests and the timer.
  void start(TaskGroup& tasks);
  // Waits for a sweep that begins after this call; its error when Forgejo
  // could not be read (or the service stops).
  Error sweepNow() EXCLUDES(mu_);
  // Runs `then` (on the sweeping task) once a sweep that begins after this
  // call has ended, however it ended; at once when sweeps are not running.
  void whenSwept(std::function<void()> then) EXCLUDES(mu_);

 private:
  void loop(const CancelContext& stop) EXCLUDES(mu_);
  Error sweepOnce(const CancelContext& stop);
  // The issue or pull request as Forgejo shows it, or nothing when it
  // can't say.
  std::optional<Json> readIssue(int64_t issue);
  // The logins the dispatcher's acknowledgements are posted under, learned
  // from Forgejo once; nullptr when the marker alone must tell them (a
  // token without the read:user scope can't say whose it is).
  const std::set<std::string>* ackAuthors();

  const Options opts_;
  const std::weak_ptr<Dispatcher> dispatcher_;  // the dispatcher owns the sweeper
  std::unique_ptr<HttpClient> client_;          // set by start(): ended by the tasks' stop
  // The sweeping task's alone: unset until learned, empty when it can't be.
  std::optional<std::set<std::string>> ackAuthors_;
  bool markerOnlyLogged_ = false;
  Mutex mu_;
  std::condition_variable cv_;
  int64_t wanted_ GUARDED_BY(mu_) = 0;    // sweeps asked for
  int64_t finished_ GUARDED_BY(mu_) = 0;  // the highest request a finished sweep covered
  Error lastError_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<int64_t, std::function<void()>>> waiting_ GUARDED_BY(mu_);
  // The callbacks a finished sweep (or the stop) has released.
  std::vector<std::function<void()>> releaseLocked(bool all) REQUIRES(mu_);
};

}  // namespace fenno
