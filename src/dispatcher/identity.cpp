// The slots' listeners over HTTP: the identity check and delivery.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/slots.h"
#include "net/message_signature.h"

namespace fenno {
namespace identity_impl {

class HttpSlotGateway : public SlotGateway {
 public:
  explicit HttpSlotGateway(const CancelContext& stop)
      // Not owning: the stop context outlives the dispatcher.
      : client_(std::chrono::seconds(5),
                std::shared_ptr<const CancelContext>(std::shared_ptr<void>(), &stop)) {}

  Error verifyIdentity(const SlotConfig& slot) override {
    auto work = currentWork(slot);
    return work.ok() ? Error{} : work.error();
  }

  Result<SlotReport> currentWork(const SlotConfig& slot) override {
    // With a secret, the listener must prove it holds it: whoever answers
    // at the slot's port is handed the slot's tokens.
    HttpHeaders headers;
    std::string challenge;
    if (!slot.Secret.empty()) {
      auto made = newChallenge();
      if (!made.ok()) return wrapError("identity check: ", made.error());
      challenge = std::move(*made);
      headers.emplace_back(challengeHeaderName, challenge);
    }
    auto resp = client_.get(slot.URL + "/healthz", std::move(headers));
    if (!resp.ok()) return wrapError("healthz unreachable: ", resp.error());
    if (resp->status != 200) return makeError(fmt::format("healthz returned {}", resp->status));
    if (!slot.Secret.empty()) {
      if (Error why = checkHealthzSignature(slot.Secret, challenge, resp->header("x-fenno-signature"), resp->body))
        return wrapError("identity not proven: ", why, " (its listener needs the slot's secret)");
    }
    // A listener that doesn't know its slot answers without a name: accepted.
    auto parsed = jsonParsePrefix(resp->body);
    if (!parsed.ok() || !parsed->is_object()) return SlotReport{};
    std::string reported = jsonString(*parsed, "slot");
    if (!reported.empty() && reported != slot.Name)
      return makeError(
          fmt::format("identity mismatch: expected {}, got {}", quote(slot.Name), quote(reported)));
    // The listener names its work with the keys of our own slot records.
    SlotReport r;
    r.assignment = std::max<int64_t>(0, jsonInt(*parsed, "assignment"));
    r.request = jsonString(*parsed, "request");
    r.repo = jsonString(*parsed, "assigned_repo");
    r.issue = jsonInt(*parsed, "assigned_issue");
    r.since = jsonString(*parsed, "assigned_at");
    return r;
  }

  Delivery deliver(const SlotConfig& slot, const std::string& message) override {
    HttpHeaders headers;
    if (!slot.Secret.empty()) {
      auto signature = signatureHeaders(slot.Secret, message, unixSecondsNow());
      if (!signature.ok()) return Delivery::refusedWith(signature.error());
      headers = std::move(*signature);
    }
    auto resp = client_.postJSON(slot.URL + "/wakeup", message, std::move(headers));
    if (!resp.ok()) {
      if (requestMayHaveArrived(resp.error())) return Delivery::unknownWith(resp.error());
      return Delivery::refusedWith(resp.error());
    }
    if (resp->status < 300) return Delivery::ok();
    // The listener answered and said no: it has not taken the message.
    return Delivery::refusedWithStatus(
        resp->status, makeError(fmt::format("slot returned HTTP {}: {}", resp->status, trimSpace(resp->body))));
  }

 private:
  const HttpClient client_;
};

}  // namespace identity_impl

bool requestMayHaveArrived(const Error& err) {
  // The transport words the phase that failed; only these come before a
  // byte of the request can have left.
  const std::string text = err.message();
  for (const char* phase : {"looking up the host name", "connecting to ", "setting up TLS with "}) {
    if (text.find(phase) != std::string::npos) return false;
  }
  return true;
}

// The gateway keeps only the address of stop, so the caller must keep that context alive for as
// long as the gateway.
std::shared_ptr<SlotGateway> newHttpSlotGateway(const CancelContext& stop) {
  return std::make_shared<identity_impl::HttpSlotGateway>(stop);
}


}  // namespace fenno
