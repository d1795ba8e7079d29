// Event intake and the routing decision for /claude requests.
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"

namespace fenno {
namespace routing_impl {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the first case-insensitive (ASCII) occurrence of `needle`.
std::size_t findFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && asciiLower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && findFold(a, b) == 0; }

enum class Outcome { followUp, prFollowUp, assigned, queued, queueUpdated, queueFull, dropped };

}  // namespace routing_impl

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  static constexpr std::string_view marker = "/claude";
  ClaudeCommand cmd;
  std::size_t at = routing_impl::findFold(comment, marker);
  if (at == std::string_view::npos) return cmd;
  cmd.found = true;
  // Trimming before cutting lets "/claude" at a line's end take the next line.
  std::string rest = trimSpace(comment.substr(at + marker.size()));
  auto nl = rest.find('\n');
  if (nl != std::string::npos) rest = trimSpace(std::string_view(rest).substr(0, nl));
  if (routing_impl::equalFold(rest, "stop") || routing_impl::equalFold(rest, "cancel")) {
    cmd.stop = true;
    return cmd;
  }
  cmd.intent = std::move(rest);
  return cmd;
}

void Dispatcher::HandleWakeup(const ServerRequest& req, ServerResponse& resp) {
  if (req.bodyReadError) {
    resp.text(400, "failed to read body");
    return;
  }
  // A body cut at the limit is judged as it stands: it no longer parses.
  auto parsed = jsonParse(req.body);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
    resp.text(400, "invalid JSON");
    return;
  }
  wakeupEvent evt;
  if (parsed->is_object()) {
    auto decoded = wakeupEventFromJson(*parsed);
    if (!decoded.ok()) {
      resp.text(400, "invalid JSON");
      return;
    }
    evt = std::move(*decoded);
  }

  if (evt.Event == "issue_comment") {
    handleIssueComment(evt);
  } else if (evt.Event == "matrix_message") {
    handleMatrixMessage(evt);
  } else if (evt.Event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.Event == "action_run") {
    logLine(fmt::format("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.Repo,
                        evt.Branch, evt.Status));
  } else {
    logLine("dispatcher: ignoring event type " + quote(evt.Event));
  }
  // Answered only now: the sender waits for the whole decision.
  resp.status = 200;
  resp.body.clear();
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) {
  if (isOwnAcknowledgement(evt.Comment)) return;
  ClaudeCommand cmd = parseClaudeCommand(evt.Comment);
  if (!cmd.found) return;
  if (!commenterAllowed(evt, cmd.stop)) return;
  if (cmd.stop) {
    stopSlotForIssue(evt.Repo, evt.Issue);
    postStopAck(evt);
    return;
  }
  dispatchIssue(cmd.intent.empty() ? defaultIntent : cmd.intent, evt);
}

void Dispatcher::handleMatrixMessage(const wakeupEvent& evt) {
  if (!chatSenderAllowed(evt)) return;
  std::string intent = trimSpace(evt.Comment);
  if (intent.empty()) intent = defaultIntent;
  logLine(fmt::format("dispatcher: matrix_message room={} user={} intent={}", evt.MatrixRoomID, evt.User,
                      quote(intent)));
  dispatchIssue(intent, evt);
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logLine(fmt::format("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.Issue, evt.Status,
                      evt.Repo));
  stopSlotForIssue(evt.Repo, evt.Issue);
}

void Dispatcher::onMatrixMessage(const std::string& room, const std::string& sender,
                                 const std::string& body) {
  static constexpr std::string_view marker = "!claude";
  std::string text = trimSpace(body);
  if (text.size() < marker.size() ||
      !routing_impl::equalFold(std::string_view(text).substr(0, marker.size()), marker))
    return;
  std::string intent = trimSpace(std::string_view(text).substr(marker.size()));
  if (intent.empty()) intent = defaultIntent;
  wakeupEvent evt;
  evt.Event = "matrix_message";
  evt.Title = "Matrix message from " + sender;
  evt.User = sender;
  evt.Comment = intent;
  evt.MatrixRoomID = room;
  evt.MatrixSource = true;
  handleMatrixMessage(evt);
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  routing_impl::Outcome outcome = routing_impl::Outcome::dropped;
  std::string slotName;
  std::size_t queueLen = 0;
  const WorkKey key{evt.Repo, evt.Issue};

  auto markBusy = [&](slotState& s) REQUIRES(mu_) {
    s.Status = SlotStatus::busy;
    s.AssignedIssue = evt.Issue;
    s.AssignedRepo = evt.Repo;
    s.AssignedAt = clock_();
    // Handed out: a queued request for the same work is this one's past.
    unqueue(key);
    changed();
  };

  {
    // Held across the checks and deliveries: decisions never overlap.
    MutexLock lock(mu_);
    // A drain handing this work out decides first: then the follow-up goes
    // to the slot that took it, or finds it back in the queue.
    awaitHandout(lock, key);
    std::vector<slotState*> slots = slotsInOrder();

    slotState* sticky = nullptr;
    for (slotState* s : slots) {
      if (s->busyWith(key)) {
        sticky = s;
        break;
      }
    }
    slotState* prOwner = nullptr;
    if (sticky == nullptr && evt.Issue != 0) {
      for (slotState* s : slots) {
        if (s->Status == SlotStatus::free && !s->reserved && s->OpenedPR == evt.Issue) {
          prOwner = s;
          break;
        }
      }
    }

    if (stopping()) {
      // A decision that begins after the stop is dropped.
    } else if (sticky != nullptr) {
      slotName = sticky->Config.Name;
      if (Error err = postToSlot(sticky->Config, dispatchMsg(intent, slotName, evt))) {
        logLine(fmt::format("dispatcher: sticky slot {} unreachable: {}", slotName, err.message()));
      } else {
        outcome = routing_impl::Outcome::followUp;
      }
    } else if (prOwner != nullptr) {
      slotName = prOwner->Config.Name;
      if (Error err = verifySlotIdentity(prOwner->Config)) {
        logLine(
            fmt::format("dispatcher: PR-owner slot {} identity check failed: {}", slotName, err.message()));
      } else if (Error err = postToSlot(prOwner->Config, dispatchMsg(intent, slotName, evt))) {
        logLine(fmt::format("dispatcher: PR-owner slot {} unreachable: {}", slotName, err.message()));
      } else if (!stopping()) {
        markBusy(*prOwner);
        prOwner->OpenedPR = 0;
        outcome = routing_impl::Outcome::prFollowUp;
      }
    } else {
      for (slotState* s : slots) {
        if (stopping()) break;
        if (s->Status != SlotStatus::free || s->reserved) continue;
        const std::string& name = s->Config.Name;
        if (Error err = verifySlotIdentity(s->Config)) {
          logLine(fmt::format("dispatcher: slot {} identity check failed: {}", name, err.message()));
          continue;
        }
        if (Error err = postToSlot(s->Config, dispatchMsg(intent, name, evt))) {
          logLine(fmt::format("dispatcher: slot {} unreachable: {}", name, err.message()));
          continue;
        }
        markBusy(*s);
        slotName = name;
        outcome = routing_impl::Outcome::assigned;
        break;
      }
      if (outcome != routing_impl::Outcome::assigned && !stopping()) {
        outcome = routing_impl::Outcome::queued;
        for (queuedWork& w : queue_) {
          if (w.Evt.Repo == evt.Repo && w.Evt.Issue == evt.Issue) {
            w.Evt = evt;
            w.Intent = intent;
            changed();
            outcome = routing_impl::Outcome::queueUpdated;
            break;
          }
        }
        if (outcome == routing_impl::Outcome::queued) {
          if (queue_.size() >= maxQueue_) {
            outcome = routing_impl::Outcome::queueFull;
          } else {
            queue_.push_back(queuedWork{evt, intent});
            changed();
          }
        }
        queueLen = queue_.size();
      }
    }
    checkInvariants();
  }
  if (outcome == routing_impl::Outcome::dropped) return;
  if (outcome != routing_impl::Outcome::queueFull) save();

  const bool hasRepo = !evt.Repo.empty();
  switch (outcome) {
    case routing_impl::Outcome::followUp:
      logLine(fmt::format("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.Issue,
                          evt.Repo, slotName));
      if (hasRepo) postFollowUpAck(slotName, intent, evt);
      break;
    case routing_impl::Outcome::prFollowUp:
      logLine(fmt::format("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                          evt.Issue, evt.Repo, slotName));
      if (hasRepo) postPickUpAck(slotName, intent, evt, "dispatcher: post PR-owner ack comment failed: ");
      break;
    case routing_impl::Outcome::assigned:
      logLine(fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.Issue, evt.Repo, slotName));
      if (hasRepo) postPickUpAck(slotName, intent, evt, "dispatcher: post ack comment failed: ");
      break;
    case routing_impl::Outcome::queued:
      logLine(
          fmt::format("dispatcher: queued issue={} repo={} (queue len={})", evt.Issue, evt.Repo, queueLen));
      if (hasRepo) postQueuedAck(evt);
      break;
    case routing_impl::Outcome::queueFull:
      logLine(fmt::format("dispatcher: queue full (len={}); refused issue={} repo={}", queueLen, evt.Issue,
                          evt.Repo));
      if (hasRepo) postQueueFullAck(evt);
      break;
    case routing_impl::Outcome::queueUpdated:
      logLine(fmt::format("dispatcher: updated queued intent for issue={} repo={}", evt.Issue, evt.Repo));
      if (hasRepo) postQueueUpdateAck(intent, evt);
      break;
    case routing_impl::Outcome::dropped:
      break;
  }
}

}  // namespace fenno
