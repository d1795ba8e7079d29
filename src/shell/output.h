#pragma once

// Machine-readable output shared by the commands with `--format json`, and
// the check of `--host` values.

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace fenno {

// Whether a --format value asks for JSON. Like every --format flag, only the
// exact lower-case word counts; anything else selects the table.
bool wantsJson(const std::string& format);
// The value indented by two spaces and a newline, on standard output.
void printJson(const Json& value);
// A time as RFC 3339 text, or null when it is unset.
Json jsonTime(const Time& t);

// The help text of --format on the commands that offer table or json.
inline constexpr const char* formatFlagHelp = "output format: table or json";

// --host names a server, not a URL: "git.example.org" or
// "git.example.org:3000", trailing slashes allowed. A scheme, a path, a user
// or white space fails with a message that says so.
Error checkHostFlag(const std::string& host);

}  // namespace fenno
