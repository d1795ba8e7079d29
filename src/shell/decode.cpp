#include "shell/decode.h"

#include "base/text.h"

namespace fenno {

Result<Json> decodeFirstJsonValue(std::string_view content) {
  if (trimSpace(content).empty()) return makeError("EOF");
  auto parsed = jsonParsePrefix(content);
  if (!parsed.ok() && parsed.error().message() == "unexpected end of JSON input") {
    return makeError("unexpected EOF");
  }
  return parsed;
}

}  // namespace fenno
