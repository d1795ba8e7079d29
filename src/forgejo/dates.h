#pragma once

// Dates of issues, pull requests and comments, shown in the UTC offset the
// server's timestamp carries (no conversion to the local zone).

#include <string>

#include "base/time.h"

namespace fenno {

// "2006-01-02"
std::string formatDay(const Time& t);
// "2006-01-02 15:04"
std::string formatDayMinute(const Time& t);

}  // namespace fenno
