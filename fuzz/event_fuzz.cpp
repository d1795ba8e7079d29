// A relay event as the dispatcher and the listener decode a POST /wakeup
// body; what decodes must encode and decode to the same record.

#include <cstdint>

#include "base/json.h"
#include "fuzz_util.h"
#include "shell/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenno::Result<fenno::Json> parsed = fenno::jsonParse(fenno::fuzz::asText(data, size));
  if (!parsed.ok() || !parsed->is_object()) return 0;
  fenno::Result<fenno::wakeupEvent> event = fenno::wakeupEventFromJson(*parsed);
  if (!event.ok()) return 0;
  fenno::Json encoded = fenno::wakeupEventToJson(*event);
  fenno::Result<fenno::wakeupEvent> again = fenno::wakeupEventFromJson(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(fenno::jsonEncode(fenno::wakeupEventToJson(*again)) == fenno::jsonEncode(encoded));
  return 0;
}
