// The credentials file, read as every command that needs a token reads it.

#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "shell/credentials.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("FENNO_CREDENTIALS_PATH", fenno::fuzz::scratchFile("credentials.json").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fenno::fuzz::writeScratch(fenno::fuzz::scratchFile("credentials.json"), data, size)) return 0;
  auto all = fenno::loadAllCredentials();
  (void)all;
  return 0;
}
