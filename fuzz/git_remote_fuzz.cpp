// owner/name from a git remote URL, and the host of a configured URL.

#include <cstdint>

#include "forgejo/remote.h"
#include "fuzz_util.h"
#include "shell/tea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url = fenno::fuzz::asText(data, size);
  fenno::Result<std::string> repo = fenno::repoFromRemoteURL(url);
  if (repo.ok()) FUZZ_CHECK(!repo->empty());
  fenno::Result<std::string> host = fenno::urlHostname(url);
  (void)host;
  return 0;
}
