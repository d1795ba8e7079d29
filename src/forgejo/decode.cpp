/*
 * Reads a string one object deep in a JSON record; `out` is cleared first, so a missing outer key
 * yields an empty string, not an old value.
 */
#include "forgejo/decode.h"

namespace fenno {

Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out,
                          std::string_view path) {
  out.clear();
  if (auto err = jsonExpectObject(obj, path)) return err;
  const Json* it = jsonFindMember(obj, key);
  if (!it) return {};
  const std::string at = jsonPathMember(path, key);
  if (auto err = jsonExpectObject(*it, at)) return err;
  return jsonGet(*it, inner, out, at);
}

}  // namespace fenno
