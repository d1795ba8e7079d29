#include "matrix/access.h"

namespace fenno {
namespace matrix_access_impl {

// Exact member lookup: a security decision reads keys as the homeserver
// wrote them, without case folding.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string stringMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace matrix_access_impl

bool matrixUserAllowed(const std::set<std::string>& allowed, std::string_view mxid) {
  return allowed.empty() || allowed.count(std::string(mxid)) != 0;
}

std::string inviterOf(const Json& inviteRoom, std::string_view mxid) {
  namespace impl = matrix_access_impl;
  const Json* state = impl::member(inviteRoom, "invite_state");
  const Json* events = state != nullptr ? impl::member(*state, "events") : nullptr;
  if (events == nullptr || !events->is_array() || mxid.empty()) return "";
  // Over federation the inviting server supplies the stripped state, and the
  // homeserver only appends the invite event itself: a forged member event
  // for us in front of it must not name someone else as the inviter.
  std::string inviter;
  for (const Json& ev : *events) {
    if (impl::stringMember(ev, "type") != "m.room.member" || impl::stringMember(ev, "state_key") != mxid)
      continue;
    const Json* content = impl::member(ev, "content");
    if (content == nullptr || impl::stringMember(*content, "membership") != "invite") continue;
    const std::string sender = impl::stringMember(ev, "sender");
    if (sender.empty() || (!inviter.empty() && sender != inviter)) return "";
    inviter = sender;
  }
  return inviter;
}

}  // namespace fenno
