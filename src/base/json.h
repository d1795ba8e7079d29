#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fenno {

// JSON values keep their members in insertion order, so a record is built
// with its members in declared order; a map is built from a std::map (whose
// keys iterate in ascending byte order).
using Json = nlohmann::ordered_json;

// Compact encoding with the escaping Go's encoding/json uses: <, > and & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as
// \ufffd, numbers in Go's shortest form. No trailing newline. A NaN or an
// infinity, which JSON cannot express, is written as null.
std::string jsonEncode(const Json& value);
// The same with a two-space (or `indent`) indentation, Go's MarshalIndent
// layout: inline {} and [] for empty containers, "key": value.
std::string jsonEncodeIndent(const Json& value, int indent = 2);

// Parses one JSON document (the whole text), as Go's json.Unmarshal into an
// interface value does. Invalid UTF-8 inside strings is replaced by U+FFFD
// per bad byte; a byte-order mark is an error; nesting deeper than 10000
// levels is an error. Integer literals that fit stay int64 (or uint64 above
// int64's range), other numbers become double. Errors are worded like Go's:
// "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "json: cannot unmarshal number 1e400 into Go value of
// type float64", ...
Result<Json> jsonParse(std::string_view text);
// Parses the first complete JSON value and ignores what follows it. Any text
// that ends before the value does (empty text included) gives "unexpected end
// of JSON input"; a stream decoder's "EOF" / "unexpected EOF" are the
// caller's to choose.
Result<Json> jsonParsePrefix(std::string_view text);

// Lenient readers for decoding records: a missing key or null reads as the
// empty value. A member of the wrong type is an error worded like Go's
// ("json: cannot unmarshal number into Go struct field .name of type string").
// Like Go's struct decoding, a key differing only in ASCII letter case also
// matches; of several matching members the last non-null one counts. `obj` may be
// null (all fields empty); any other non-object is an error.
Error jsonGet(const Json& obj, std::string_view key, std::string& out);
Error jsonGet(const Json& obj, std::string_view key, int64_t& out);
Error jsonGet(const Json& obj, std::string_view key, bool& out);
// Convenience forms that treat a wrong type as empty.
std::string jsonString(const Json& obj, std::string_view key);
int64_t jsonInt(const Json& obj, std::string_view key);

// Go's word for a value's kind in type-mismatch errors ("object", "number", ...).
const char* jsonKindName(const Json& value);
// Whether two member names match as Go matches struct fields (ASCII case folded).
bool jsonKeyFoldEquals(std::string_view a, std::string_view b);
// The member a record field `key` reads: matched with jsonKeyFoldEquals, the
// last non-null one; nullptr when there is none.
const Json* jsonFindMember(const Json& obj, std::string_view key);

}  // namespace fenno
