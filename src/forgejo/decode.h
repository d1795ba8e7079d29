#pragma once

// Reading the Forgejo API's JSON records leniently: a missing key or null is
// the empty value, a member of the wrong type is an error naming its path.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "shell/decode.h"

namespace fenno {

// The string `inner` of the object obj[key] ("user" -> "login").
Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out,
                          std::string_view path = {});

// Decodes a JSON array at `path` (null reads as empty) with
// `decodeOne(item, itemPath)` for each item.
template <class T, class F>
Result<std::vector<T>> decodeJsonArray(const Json& value, std::string_view path, F decodeOne) {
  std::vector<T> items;
  if (auto err = jsonExpectArray(value, path)) return err;
  if (value.is_null()) return items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto one = decodeOne(value[i], jsonPathItem(path, i));
    if (!one.ok()) return one.error();
    items.push_back(std::move(*one));
  }
  return items;
}

}  // namespace fenno
