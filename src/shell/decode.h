#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace fenno {

// Decodes the first JSON value of a file's content; whatever follows it is
// not examined. A file without any value, or one that ends inside the value,
// fails with a cause that says so.
Result<Json> decodeFirstJsonValue(std::string_view content);

}  // namespace fenno
