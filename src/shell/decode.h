#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace fenno {

// Decodes the first JSON value of a file's content the way a stream decoder
// does: "EOF" for no value at all, "unexpected EOF" for a value cut short;
// whatever follows the first value is not examined.
Result<Json> decodeFirstJsonValue(std::string_view content);

}  // namespace fenno
