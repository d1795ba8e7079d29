#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenno {

// One login of the tea client's configuration.
struct teaLogin {
  std::string URL;
  std::string Token;
};

// The logins of a tea configuration file, empty when it can't be read or parsed.
std::vector<teaLogin> readTeaLogins(const std::string& path);

// The host name of a URL as Go's url.Hostname gives it: no user
// information, no port, no IPv6 brackets; empty without "//". Fails where
// Go's url.Parse fails (bad characters, bad port).
Result<std::string> urlHostname(std::string_view url);

}  // namespace fenno
