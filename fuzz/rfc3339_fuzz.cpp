// RFC 3339 times; what parses formats to a text that parses to the same instant.

#include <cstdint>

#include "base/time.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenno::Result<fenno::Time> t = fenno::parseRFC3339(fenno::fuzz::asText(data, size));
  if (!t.ok()) return 0;
  std::string text = fenno::formatRFC3339Nano(*t);
  fenno::Result<fenno::Time> again = fenno::parseRFC3339(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->unixSec == t->unixSec && again->nsec == t->nsec && again->offsetSec == t->offsetSec);
  FUZZ_CHECK(fenno::formatRFC3339Nano(*again) == text);
  return 0;
}
