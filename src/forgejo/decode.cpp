#include "forgejo/decode.h"

namespace fenno {

Error expectJsonObject(const Json& value, std::string_view typeName) {
  if (value.is_object() || value.is_null()) return {};
  return makeError("json: cannot unmarshal " + std::string(jsonKindName(value)) + " into value of type " +
                   std::string(typeName));
}

Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out) {
  const Json* it = jsonFindMember(obj, key);
  if (!it) return {};
  if (!it->is_object()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into field " +
                     std::string(key) + " of type object");
  }
  return jsonGet(*it, inner, out);
}

Error jsonGetTime(const Json& obj, std::string_view key, Time& out) {
  const Json* it = jsonFindMember(obj, key);
  if (!it) return {};
  if (!it->is_string()) return makeError("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(it->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace fenno
