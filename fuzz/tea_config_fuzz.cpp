// The tea configuration file (YAML), read as the token fallback reads it.

#include <cstdint>

#include "fuzz_util.h"
#include "shell/tea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fenno::fuzz::scratchFile("tea.yml");
  if (!fenno::fuzz::writeScratch(path, data, size)) return 0;
  std::vector<fenno::teaLogin> logins = fenno::readTeaLogins(path);
  (void)logins;
  return 0;
}
