// The /claude command in an issue comment.

#include <cstdint>

#include "dispatcher/model.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenno::ClaudeCommand cmd = fenno::parseClaudeCommand(fenno::fuzz::asText(data, size));
  // A stop may be reported only along with a found command.
  if (!cmd.found) FUZZ_CHECK(!cmd.stop);
  // The intent is a single line, never longer than the comment itself.
  FUZZ_CHECK(cmd.intent.size() <= size);
  FUZZ_CHECK(cmd.intent.find('\n') == std::string::npos);
  return 0;
}
