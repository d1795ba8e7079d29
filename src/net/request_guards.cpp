/*
 * Decides whether a request may pass and gives the reason for a refusal as the error. A record is
 * judged by its signature if it has one, else by the source list, then by loopback; the first rule
 * that applies settles it. Control requests are judged by their bearer token alone.
 */
#include "net/request_guards.h"

#include "base/text.h"
#include "net/message_signature.h"
#include "net/peer_address.h"
#include "net/peer_owner.h"

namespace fenno {

namespace {

std::string headerOf(const ServerRequest& req, std::string_view lowerName) {
  return std::string(req.header(lowerName));
}

}  // namespace

Error RecordGuard::check(const ServerRequest& req, int64_t nowUnix) const {
  if (!active()) return {};
  // Views into the request, which outlives the check: no copies per record.
  const std::string_view timestamp = req.header("x-fenno-timestamp");
  const std::string_view signature = req.header("x-fenno-signature");
  // Either header alone commits the record to the signature check, so a half-signed one can't fall
  // back on its address. Without a secret both are ignored.
  if (!secret.empty() && (!timestamp.empty() || !signature.empty())) {
    return checkSignature(secret, timestamp, signature, req.body, nowUnix);
  }
  if (allowFrom.containsPeer(req.remoteAddr)) return {};
  if (isLoopbackPeer(req.remoteAddr)) {
    if (secret.empty() || ownUserPort == 0 || peerIsOwnUser(req.remoteAddr, ownUserPort)) return {};
    return makeError("not signed, and from another user's process on this host");
  }
  return makeError(secret.empty() ? "not an allowed source" : "not signed, and not from an allowed source");
}

Error checkBearer(const ServerRequest& req, const std::string& secret) {
  const std::string auth = headerOf(req, "authorization");
  if (auth.empty()) return makeError("no Authorization header");
  // The scheme's name is case-insensitive.
  constexpr std::string_view scheme = "bearer ";
  if (auth.size() < scheme.size() || toLower(auth.substr(0, scheme.size())) != scheme) {
    return makeError("Authorization is not a bearer token");
  }
  // Only the scheme was lower-cased; the token is compared as sent, with its case and any extra
  // space.
  if (!secretsEqual(std::string_view(auth).substr(scheme.size()), secret)) {
    return makeError("wrong control secret");
  }
  return {};
}

std::string peerForLog(const ServerRequest& req) { return peerHost(req.remoteAddr); }

}  // namespace fenno
