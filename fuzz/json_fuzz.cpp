// The JSON reader, with a property: what it accepts encodes to text that
// reads back as the same value, and encoding settles after one round.

#include <cstdint>

#include "base/json.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fenno::fuzz::asText(data, size);
  fenno::Result<fenno::Json> prefix = fenno::jsonParsePrefix(text);
  fenno::Result<fenno::Json> parsed = fenno::jsonParse(text);
  if (!parsed.ok()) return 0;
  FUZZ_CHECK(prefix.ok());
  std::string encoded = fenno::jsonEncode(*parsed);
  fenno::Result<fenno::Json> again = fenno::jsonParse(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  // One round may still change the bytes: "-0.0" encodes as "-0", which
  // reads back as the integer 0 (equal in value). After it they are fixed.
  std::string reencoded = fenno::jsonEncode(*again);
  fenno::Result<fenno::Json> third = fenno::jsonParse(reencoded);
  FUZZ_CHECK(third.ok() && fenno::jsonEncode(*third) == reencoded);
  fenno::Result<fenno::Json> indented = fenno::jsonParse(fenno::jsonEncodeIndent(*parsed));
  FUZZ_CHECK(indented.ok() && *indented == *parsed);
  return 0;
}
