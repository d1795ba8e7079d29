#include "forgejo/decode.h"

namespace fenno {

namespace {

bool jsonKeyFoldEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member a record field reads, matched as jsonGet matches keys (ASCII
// case folded, the last non-null one); null when there is none.
const Json* findRecordMember(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  if (!obj.is_object()) return found;
  for (const auto& [name, value] : obj.items()) {
    if (!value.is_null() && jsonKeyFoldEquals(name, key)) found = &value;
  }
  return found;
}

}  // namespace

Error expectJsonObject(const Json& value, std::string_view typeName) {
  if (value.is_object() || value.is_null()) return {};
  return makeError("json: cannot unmarshal " + std::string(jsonKindName(value)) + " into value of type " +
                   std::string(typeName));
}

Error jsonGetNestedString(const Json& obj, std::string_view key, std::string_view inner, std::string& out) {
  const Json* it = findRecordMember(obj, key);
  if (!it) return {};
  if (!it->is_object()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into field " +
                     std::string(key) + " of type object");
  }
  return jsonGet(*it, inner, out);
}

Error jsonGetTime(const Json& obj, std::string_view key, Time& out) {
  const Json* it = findRecordMember(obj, key);
  if (!it) return {};
  if (!it->is_string()) return makeError("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(it->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace fenno
