/*
 * Parses the leading JSON value of a text, with separate errors for blank and cut-off input.
 */
#include "shell/decode.h"

#include "base/text.h"

namespace fenno {

Result<Json> decodeFirstJsonValue(std::string_view content) {
  if (trimSpace(content).empty()) return makeError("the file is empty, expected a JSON value");
  auto parsed = jsonParsePrefix(content);
  // Compares the exact message text, so it depends on the parser's wording.
  if (!parsed.ok() && parsed.error().message() == "unexpected end of JSON input") {
    return makeError("the file ends inside its JSON value");
  }
  return parsed;
}

}  // namespace fenno
