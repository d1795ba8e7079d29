// Acknowledgement comments: what became of a /claude request, told on the
// issue or pull request that carried it.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"

namespace fenno {

// The common path of the acknowledgements below. The caller gets no result: a failed post is only
// logged. The error text is appended directly to failPrefix, so the prefix must end with its own
// separator.
void Dispatcher::postAck(ForgejoCommenter& commenter, const wakeupEvent& evt, const std::string& body,
                         const char* failPrefix) const {
  // Once the service is stopping, the comment is dropped without a log line.
  if (stopping()) return;
  // Checked before the commenter is given the name; a refused name is quoted in the log.
  if (!isPlainRepo(evt.Repo)) {
    logLine(fmt::format("dispatcher: not commenting on issue={}: repo {} is not an owner/name pair",
                        evt.Issue, quote(evt.Repo)));
    return;
  }
  // The marker is added here, so the callers pass plain text and none can leave it out.
  if (Error err = commenter.PostComment(evt.Repo, evt.Issue, withAckMarker(body))) logLine(failPrefix + err.message());
}

// Posted through the commenter chosen for the slot. The caller supplies the failure prefix, unlike
// in the other acknowledgements, which have fixed ones.
void Dispatcher::postPickUpAck(const std::string& slot, const std::string& intent, const wakeupEvent& evt,
                               const char* failPrefix) const {
  postAck(commenterForSlot(slot), evt,
          fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent), failPrefix);
}

// Uses the slot's commenter too, as the follow-up goes to a slot already named.
void Dispatcher::postFollowUpAck(const std::string& slot, const std::string& intent,
                                 const wakeupEvent& evt) const {
  postAck(commenterForSlot(slot), evt, fmt::format("**{}** received your follow-up: {}", slot, intent),
          "dispatcher: post follow-up ack comment failed: ");
}

// No slot has taken the request yet, so the dispatcher's own commenter_ speaks.
void Dispatcher::postQueuedAck(const wakeupEvent& evt) const {
  postAck(
      *commenter_, evt,
      "All slots are currently busy — your request has been queued and will be picked up when one becomes "
      "available.",
      "dispatcher: post queued-ack comment failed: ");
}

// `intent` is the new text, which the comment repeats so that the sender sees what is now queued.
void Dispatcher::postQueueUpdateAck(const std::string& intent, const wakeupEvent& evt) const {
  postAck(*commenter_, evt, fmt::format("Your request is already queued — updated the intent to: {}", intent),
          "dispatcher: post queue-update-ack comment failed: ");
}

// The number shown is the limit, not a count of the queue: with maxQueue_ at 1000 it reads "1000
// requests waiting".
void Dispatcher::postQueueFullAck(const wakeupEvent& evt) const {
  postAck(*commenter_, evt,
          fmt::format("All slots are busy and the queue is full ({} requests waiting) — this request was not "
                      "queued. Please ask again later.",
                      maxQueue_),
          "dispatcher: post queue-full-ack comment failed: ");
}

// Takes no slot, so the comment comes from commenter_ and doesn't say which slot was working.
void Dispatcher::postStopAck(const wakeupEvent& evt) const {
  postAck(*commenter_, evt, "Stopping work on this issue.", "dispatcher: post stop-ack comment failed: ");
}

}  // namespace fenno
