#pragma once

// Flag values from text, with Go's strconv rules. Errors say what the value
// should have been; the parser's message around them quotes the value.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace cli {

// strconv.ParseInt(s, 0, bitSize): sign, then 0x / 0o / 0b / leading-0 octal
// prefixes and '_' separators after a prefix. Errors read "expected an
// integer" or "expected an integer from -2147483648 to 2147483647".
fenno::Result<int64_t> parseGoInt(std::string_view s, int bitSize);
// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
fenno::Result<bool> parseGoBool(std::string_view s);

// Sets the flag from one command-line value (appends for string arrays) and
// marks it changed. The error is the bare cause; the parser words the
// "invalid argument" message around it.
fenno::Error setFlagValue(Flag& flag, const std::string& value);

}  // namespace cli
