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

const char* jsonKindName(const Json& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return "null";
}

}  // namespace fenno
