// Slot identity from a working-directory path.

#include <cstdint>

#include "fuzz_util.h"
#include "shell/slot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path = fenno::fuzz::asText(data, size);
  fenno::Result<fenno::SlotInfo> info = fenno::slotInfoFromPath(path);
  if (!info.ok()) return 0;
  // The name must occur verbatim in the path, so it can't be made up or normalised.
  FUZZ_CHECK(path.find(info->name) != std::string_view::npos);
  // A derived port is never zero or negative.
  FUZZ_CHECK(info->port > 0);
  return 0;
}
