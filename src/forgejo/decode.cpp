#include "forgejo/decode.h"

namespace fenno {

Error expectJsonObject(const Json& value, std::string_view typeName) {
  if (value.is_object() || value.is_null()) return {};
  return makeError("json: cannot unmarshal " + std::string(jsonKindName(value)) + " into value of type " +
                   std::string(typeName));
}

Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into field " +
                     std::string(key) + " of type object");
  }
  return jsonGet(*it, inner, out);
}

Error jsonGetTime(const Json& obj, std::string_view key, Time& out) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return makeError("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(it->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

Result<Json> parseJsonBody(std::string_view body) { return jsonParse(body); }

}  // namespace fenno
