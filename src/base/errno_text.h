#pragma once

#include <string>

namespace fenno {

// The errno's text as Go's syscall package words it ("connection refused",
// "no such file or directory").
std::string errnoText(int err);

}  // namespace fenno
