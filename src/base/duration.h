#pragma once

// Durations written as Go writes them: "60s", "1m30s", "500ms", "1.5h", "0".

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace fenno {

// Go's time.ParseDuration: a sequence of decimal numbers, each with a unit
// (ns, us, µs, ms, s, m, h), an optional sign; "0" alone needs no unit.
// Errors quote the text and say what a duration looks like (`"60" has no
// unit (ns, us, ms, s, m or h)`).
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace fenno
