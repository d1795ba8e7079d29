#pragma once

// Reading the Forgejo API's JSON records leniently: a missing key or null is
// the empty value, a member of the wrong type is an error.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "shell/decode.h"

namespace fenno {

// The string `inner` of the object obj[key] ("user" -> "login").
Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out);
// An RFC 3339 timestamp; a missing key or null leaves the zero time.
Error jsonGetTime(const Json& obj, std::string_view key, Time& out);

// Fails unless `value` is an object or null ("value of type <typeName>").
Error expectJsonObject(const Json& value, std::string_view typeName);

// Decodes a JSON array (null reads as empty) with `decodeOne` for each item.
template <class T, class F>
Result<std::vector<T>> decodeJsonArray(const Json& value, std::string_view typeName, F decodeOne) {
  std::vector<T> items;
  if (value.is_null()) return items;
  if (!value.is_array()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(value)) + " into value of type []" +
                     std::string(typeName));
  }
  items.reserve(value.size());
  for (const auto& item : value) {
    auto one = decodeOne(item);
    if (!one.ok()) return one.error();
    items.push_back(std::move(*one));
  }
  return items;
}

}  // namespace fenno
