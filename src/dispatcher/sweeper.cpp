#include "dispatcher/sweeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"
#include "forgejo/repo_comments.h"
#include "forgejo/request.h"

namespace fenno {

namespace {

// Comments committed in the same second as the newest one read may become
// visible after it: the next sweep starts a little earlier (the core drops
// what it has seen).
constexpr auto watermarkOverlap = std::chrono::seconds(2);

// A pull request closed after the slot's work on it began: what a missed
// pull_request_closed record would have said. Work asked for on an issue,
// or on a pull request already closed or merged, is no sign to stop; nor is
// a close Forgejo gives no time for. (closed_at is in whole seconds: a
// close in the second the work began is left to the record.)
bool closedSinceItBegan(const Json& issue, const Time& began) {
  if (began.isZero() || jsonString(issue, "state") != "closed") return false;
  const Json* pull = jsonFindMember(issue, "pull_request");
  if (pull == nullptr || !pull->is_object()) return false;
  Time closed;
  if (jsonGetTime(issue, "closed_at", closed) || closed.isZero()) return false;
  return closed.unixSec > began.unixSec;
}

}  // namespace

Sweeper::Sweeper(Options opts, std::shared_ptr<Dispatcher> dispatcher)
    : opts_(std::move(opts)), dispatcher_(std::move(dispatcher)) {}

void Sweeper::start(TaskGroup& tasks) {
  // The group outlives its tasks: the client may end calls on its stop.
  std::shared_ptr<const CancelContext> stop(&tasks.stopContext(), [](const CancelContext*) {});
  client_ = std::make_unique<HttpClient>(std::chrono::seconds(10), std::move(stop));
  {
    MutexLock lock(mu_);
    ++wanted_;  // the sweep at start
  }
  tasks.spawn("comment sweeps", [this](const CancelContext& stop) { loop(stop); });
}

Error Sweeper::sweepNow() {
  MutexLock lock(mu_);
  if (stopped_ || client_ == nullptr) return makeError("sweeps are not running");
  const int64_t mine = ++wanted_;
  cv_.notify_all();
  lock.wait(cv_, [&]() REQUIRES(mu_) { return finished_ >= mine || stopped_; });
  if (finished_ < mine) return makeError("sweeps stopped");
  return lastError_;
}

void Sweeper::whenSwept(std::function<void()> then) {
  {
    MutexLock lock(mu_);
    if (!stopped_ && client_ != nullptr) {
      waiting_.emplace_back(++wanted_, std::move(then));
      cv_.notify_all();
      return;
    }
  }
  then();
}

std::vector<std::function<void()>> Sweeper::releaseLocked(bool all) {
  std::vector<std::function<void()>> out;
  auto keep = waiting_.begin();
  for (auto& [gen, fn] : waiting_) {
    if (all || gen <= finished_) {
      out.push_back(std::move(fn));
    } else {
      *keep++ = {gen, std::move(fn)};
    }
  }
  waiting_.erase(keep, waiting_.end());
  return out;
}

void Sweeper::loop(const CancelContext& stop) {
  // Whatever waits when the task ends is decided all the same (the core
  // answers 503 once the stop began).
  struct Release {
    Sweeper* s;
    ~Release() {
      std::vector<std::function<void()>> left;
      {
        MutexLock lock(s->mu_);
        s->stopped_ = true;
        left = s->releaseLocked(true);
        s->cv_.notify_all();
      }
      for (auto& fn : left) fn();
    }
  } release{this};
  CancelCallback wake(&stop, [this] {
    MutexLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  });
  auto nextTimer = std::chrono::steady_clock::now() + opts_.interval;
  for (;;) {
    int64_t target = 0;
    {
      MutexLock lock(mu_);
      while (!stopped_ && wanted_ <= finished_) {
        if (opts_.interval.count() > 0 && std::chrono::steady_clock::now() >= nextTimer) {
          ++wanted_;
          break;
        }
        lock.waitFor(cv_, opts_.interval.count() > 0
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(nextTimer - std::chrono::steady_clock::now(),
                                             std::chrono::steady_clock::duration::zero()))
                              : std::chrono::milliseconds(1000));
      }
      if (stopped_) return;
      target = wanted_;
    }
    Error err = sweepOnce(stop);
    if (err) logLine("dispatcher: sweep of " + opts_.repo + " failed: " + err.message());
    if (opts_.onSwept) opts_.onSwept(err);
    nextTimer = std::chrono::steady_clock::now() + opts_.interval;
    std::vector<std::function<void()>> ready;
    {
      MutexLock lock(mu_);
      finished_ = target;
      lastError_ = err;
      ready = releaseLocked(false);
      cv_.notify_all();
    }
    for (auto& fn : ready) fn();
  }
}

std::optional<Json> Sweeper::readIssue(int64_t issue) {
  const std::string url =
      joinAPIURL(opts_.forgejoURL, "repos/" + opts_.repo + "/issues/" + std::to_string(issue));
  auto resp = sendForgejoRequest(*client_, newGetRequest(url, opts_.token));
  if (!resp.ok()) return std::nullopt;
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

const std::set<std::string>* Sweeper::ackAuthors() {
  if (!ackAuthors_) {
    std::vector<std::string> tokens = {opts_.token};
    tokens.insert(tokens.end(), opts_.slotTokens.begin(), opts_.slotTokens.end());
    const std::string url = joinAPIURL(opts_.forgejoURL, "user");
    std::set<std::string> logins;
    Error why;
    bool forGood = true;  // the token's own answer, not a passing fault
    for (const std::string& token : tokens) {
      if (token.empty()) continue;
      auto req = newGetRequest(url, token);
      if (!req.ok()) {
        why = req.error();
        break;
      }
      auto resp = client_->send(*req);
      if (!resp.ok()) {
        why = resp.error();
        forGood = false;
        break;
      }
      std::string login;
      if (auto parsed = jsonParse(resp->body); resp->status == 200 && parsed.ok())
        login = jsonString(*parsed, "login");
      if (login.empty()) {
        why = makeError(fmt::format("GET {}: HTTP {}", url, resp->status));
        forGood = resp->status < 500 && resp->status != 429;
        break;
      }
      logins.insert(login);
    }
    if (!why) {
      ackAuthors_ = std::move(logins);
    } else {
      if (!markerOnlyLogged_)
        logLine(fmt::format("dispatcher: sweep of {}: acknowledgements are recognised by their marker only, "
                            "whoever wrote them (the account that posts them is unknown: {})",
                            opts_.repo, why.message()));
      markerOnlyLogged_ = true;
      if (forGood) ackAuthors_.emplace();
    }
  }
  return ackAuthors_ && !ackAuthors_->empty() ? &*ackAuthors_ : nullptr;
}

Error Sweeper::sweepOnce(const CancelContext& stop) {
  auto dispatcher = dispatcher_.lock();
  if (!dispatcher) return makeError("stopping");
  const Time now = Time::now();
  const int64_t windowSec = std::chrono::duration_cast<std::chrono::seconds>(opts_.catchUpWindow).count();
  Time since = Time::fromUnix(now.unixSec - windowSec);
  {
    auto snap = dispatcher->snapshot();
    auto it = snap->watermarks.find(opts_.repo);
    // After a long outage the watermark is older than the window: what was
    // asked in between is read, and answered as seen late.
    if (it != snap->watermarks.end()) since = it->second;
  }
  auto comments = listRepoComments(*client_, {opts_.forgejoURL, opts_.token, opts_.repo, since});
  if (!comments.ok()) return comments.error();
  // Requests our acknowledgements answer were handled, even if the state
  // file that said so is gone. Only ours: anyone can end a comment with the
  // marker.
  AnsweredRequests answered;
  std::optional<const std::set<std::string>*> authors;  // asked for at the first acknowledgement
  for (const repoComment& c : *comments) {
    if (!isOwnAcknowledgement(c.body) || isWaitingAcknowledgement(c.body)) continue;
    if (!authors) authors = ackAuthors();
    if (*authors == nullptr || (*authors)->count(c.user) > 0) answered.add(c.issue, c.createdAt.unixSec, c.id, c.body);
  }
  int64_t newest = 0;
  // The first request the core could not take now (a slot it must use
  // refused it): the others go on, and the watermark stays at or before it,
  // so that the next sweep brings it again.
  Error notTaken;
  int64_t firstNotTaken = 0;
  // One read per issue and sweep, for its title and for the closed check.
  std::map<int64_t, std::optional<Json>> issues;
  auto issueOf = [&](int64_t n) -> const std::optional<Json>& {
    auto [it, fresh] = issues.try_emplace(n);
    if (fresh) it->second = readIssue(n);
    return it->second;
  };
  for (const repoComment& c : *comments) {
    if (stop.cancelled()) return makeError("stopping");
    const int64_t updated = c.updatedAt.isZero() ? c.createdAt.unixSec : c.updatedAt.unixSec;
    newest = std::max(newest, updated);
    if (c.issue == 0 || isOwnAcknowledgement(c.body) || !parseClaudeCommand(c.body).found) continue;
    RequestArrived r;
    r.evt.Event = "issue_comment";
    r.evt.Repo = opts_.repo;
    r.evt.Issue = c.issue;
    r.evt.User = c.user;
    r.evt.Comment = c.body;
    r.evt.Request = std::to_string(c.id);
    // Forgejo writes both times at once when a comment is posted.
    r.edited = !c.updatedAt.isZero() && c.updatedAt.unixSec > c.createdAt.unixSec + 1;
    if (answered.answers(c.issue, c.createdAt.unixSec, c.id, printOf(r.evt))) {
      // Not run; the core only accounts for the record that may have run it.
      r.answered = true;
      (void)dispatcher->decide(std::move(r));
      continue;
    }
    if (c.createdAt.unixSec < now.unixSec - windowSec) {
      r.lateAfter = opts_.windowText;
    } else {
      if (const auto& issue = issueOf(c.issue)) r.evt.Title = jsonString(*issue, "title");
    }
    Answer a = dispatcher->decide(std::move(r));
    if (a.status >= 500) {
      if (!notTaken) {
        notTaken = makeError(fmt::format("request {} not taken: HTTP {}", c.id, a.status));
        firstNotTaken = updated;
      }
      firstNotTaken = std::min(firstNotTaken, updated);
    }
  }
  // Work whose pull request was closed while no record said so (the
  // dispatcher was down): stopped as a closed pull request is.
  const auto snap = dispatcher->snapshot();  // held: the loop reads into it
  for (const slotState& slot : snap->slots) {
    if (stop.cancelled()) return makeError("stopping");
    if (slot.Status != SlotStatus::busy || slot.AssignedRepo != opts_.repo || slot.AssignedIssue == 0)
      continue;
    const auto& issue = issueOf(slot.AssignedIssue);
    if (!issue || !closedSinceItBegan(*issue, slot.AssignedAt)) continue;
    RequestArrived closed;
    closed.evt.Event = "pull_request_closed";
    closed.evt.Repo = opts_.repo;
    closed.evt.Issue = slot.AssignedIssue;
    closed.evt.Status = "closed";
    (void)dispatcher->decide(std::move(closed));
  }
  if (notTaken) newest = std::min(newest, firstNotTaken);
  if (newest > 0) {
    Time mark = Time::fromUnix(std::max(since.unixSec, newest - watermarkOverlap.count()));
    if (!(mark == since)) {
      SweepDone done;
      done.repo = opts_.repo;
      done.watermark = mark;
      (void)dispatcher->decide(done);
    }
  }
  return notTaken;
}

}  // namespace fenno
