// The slots' listeners over HTTP: the identity check and delivery.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/model.h"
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
    auto resp = client_.get(slot.URL + "/healthz");
    if (!resp.ok()) return wrapError("healthz unreachable: ", resp.error());
    if (resp->status != 200) return makeError(fmt::format("healthz returned {}", resp->status));
    // A listener that doesn't know its slot answers without a name: accepted.
    auto parsed = jsonParsePrefix(resp->body);
    if (!parsed.ok() || !parsed->is_object()) return {};
    std::string reported = jsonString(*parsed, "slot");
    if (reported.empty() || reported == slot.Name) return {};
    return makeError(
        fmt::format("identity mismatch: expected {}, got {}", quote(slot.Name), quote(reported)));
  }

  Error deliver(const SlotConfig& slot, const std::string& message) override {
    HttpHeaders headers;
    if (!slot.Secret.empty()) {
      auto signature = signatureHeaders(slot.Secret, message, unixSecondsNow());
      if (!signature.ok()) return signature.error();
      headers = std::move(*signature);
    }
    auto resp = client_.postJSON(slot.URL + "/wakeup", message, std::move(headers));
    if (!resp.ok()) return resp.error();
    if (resp->status < 300) return {};
    return makeError(fmt::format("slot returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }

 private:
  const HttpClient client_;
};

}  // namespace identity_impl

std::shared_ptr<SlotGateway> newHttpSlotGateway(const CancelContext& stop) {
  return std::make_shared<identity_impl::HttpSlotGateway>(stop);
}

Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) const { return gateway_->verifyIdentity(slot); }

Error Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message) const {
  return gateway_->deliver(slot, message);
}

}  // namespace fenno
