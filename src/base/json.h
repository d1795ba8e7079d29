#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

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

// Parses one JSON document (the whole text), with the grammar of Go's
// json.Unmarshal into an interface value. Invalid UTF-8 inside strings is
// replaced by U+FFFD per bad byte; a byte-order mark is an error; nesting
// deeper than 10000 levels is an error. Integer literals that fit stay int64
// (or uint64 above int64's range), other numbers become double. An error
// names the place of the fault, "line 3 column 7: invalid character 'x'
// looking for beginning of value"; text that ends too soon gives
// "unexpected end of JSON input" (with what was being read, if anything).
Result<Json> jsonParse(std::string_view text);
// Parses the first complete JSON value and ignores what follows it. Any text
// that ends before the value does (empty text included) gives exactly
// "unexpected end of JSON input".
Result<Json> jsonParsePrefix(std::string_view text);

// Decoding errors name the place of the value as a path from the document's
// top: member names joined with dots, item positions in brackets, odd names
// quoted ("slots.fenno-slot-1.status", "[3].user.login",
// `rooms.join["!r:example.org"]`); the empty path is the document itself.
std::string jsonPathMember(std::string_view path, std::string_view key);
std::string jsonPathItem(std::string_view path, std::size_t index);
// "<path>: expected <expected>, found <what found is>", without the path and
// its colon at the top ("expected an object, found an array"). What was found
// is named by kind ("a string", "an array") or by value for numbers, booleans
// and null ("the number 1.5", "true"); a string's text is never shown, as it
// may be a secret.
Error jsonTypeError(std::string_view path, std::string_view expected, const Json& found);
// The same with what was found already in words (`"yesterday"`).
Error jsonExpectedError(std::string_view path, std::string_view expected, std::string_view found);
// Null or an object passes; anything else is a type error at `path`.
Error jsonExpectObject(const Json& value, std::string_view path = {});
// Null or an array passes; anything else is a type error at `path`.
Error jsonExpectArray(const Json& value, std::string_view path = {});

// Lenient readers for decoding records: a missing key or null reads as the
// empty value; a member of the wrong type is a type error naming the member
// under `path`, the path of `obj` ("status: expected a string, found the
// number 3"). Like Go's struct decoding, a key differing only in ASCII letter
// case also matches; of several matching members the last non-null one
// counts. `obj` may be null (all fields empty); any other non-object is an
// error.
Error jsonGet(const Json& obj, std::string_view key, std::string& out, std::string_view path = {});
Error jsonGet(const Json& obj, std::string_view key, int64_t& out, std::string_view path = {});
Error jsonGet(const Json& obj, std::string_view key, bool& out, std::string_view path = {});
// An RFC 3339 timestamp; a missing key or null leaves the zero time.
Error jsonGetTime(const Json& obj, std::string_view key, Time& out, std::string_view path = {});
// Convenience forms that treat a wrong type as empty.
std::string jsonString(const Json& obj, std::string_view key);
int64_t jsonInt(const Json& obj, std::string_view key);

// Whether two member names match as Go matches struct fields (ASCII case folded).
bool jsonKeyFoldEquals(std::string_view a, std::string_view b);
// The member a record field `key` reads: matched with jsonKeyFoldEquals, the
// last non-null one; nullptr when there is none.
const Json* jsonFindMember(const Json& obj, std::string_view key);

}  // namespace fenno
