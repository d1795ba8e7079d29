// Who may hand work to the agents: the dispatcher's side of the checks.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/model.h"
#include "matrix/access.h"

namespace fenno {

// Replaces both rules whole. A null commenters pointer turns the commenter check off, whereas an
// empty matrixUsers set is still handed to matrixUserAllowed, which decides what it means.
void Dispatcher::restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters,
                                 std::set<std::string> matrixUsers) {
  commenters_ = std::move(commenters);
  matrixUsers_ = std::move(matrixUsers);
}

// Requests and stops get the same decision: the stop flag only picks the word in the refusal line.
bool Dispatcher::commenterAllowed(const wakeupEvent& evt, bool stop) {
  if (!commenters_) return true;
  CommenterAuthorizer::Decision d = commenters_->check(evt.Repo, evt.User);
  if (d.allowed) return true;
  // The line carries the authorizer's own reason, which the caller never gets.
  logLine(fmt::format("dispatcher: refused /claude {} from {} on issue={} repo={}: {}",
                      stop ? "stop" : "request", quote(evt.User), evt.Issue, evt.Repo, d.reason));
  return false;
}

bool Dispatcher::chatSenderAllowed(const wakeupEvent& evt) const {
  if (matrixUserAllowed(matrixUsers_, evt.User)) return true;
  logLine(fmt::format("dispatcher: refused matrix_message from {} room={}: not an allowed user",
                      quote(evt.User), evt.MatrixRoomID));
  return false;
}

}  // namespace fenno
