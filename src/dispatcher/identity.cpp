#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/model.h"

namespace fenno {

Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  auto resp = client_.get(slot.URL + "/healthz");
  if (!resp.ok()) return wrapError("healthz unreachable: ", resp.error());
  if (resp->status != 200) return makeError(fmt::format("healthz returned {}", resp->status));
  // A listener that doesn't know its slot answers without a name: accepted.
  auto parsed = jsonParsePrefix(resp->body);
  if (!parsed.ok() || !parsed->is_object()) return {};
  std::string reported = jsonString(*parsed, "slot");
  if (reported.empty() || reported == slot.Name) return {};
  return makeError(fmt::format("identity mismatch: expected {}, got {}", quote(slot.Name), quote(reported)));
}

Error Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message) const {
  auto resp = client_.postJSON(slot.URL + "/wakeup", message);
  if (!resp.ok()) return resp.error();
  if (resp->status < 300) return {};
  return makeError(fmt::format("slot returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
}

}  // namespace fenno
