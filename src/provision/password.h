#pragma once

#include <string>

#include "base/error.h"

namespace fenno {

// 32 characters drawn uniformly from [a-zA-Z0-9] with the kernel's CSPRNG.
// The result must never be printed, logged or saved.
Result<std::string> randomPassword();

}  // namespace fenno
