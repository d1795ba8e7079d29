#pragma once

// `fenno ci logs`: runs, tasks and task logs of Forgejo Actions.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace cli {
class Command;
}

namespace fenno {

// "<prefix>/<owner/name>/<id mod 256 as %02x>/<id>.log.zst"
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskID);

// Reads the task's compressed log out of the Forgejo pod (kubectl exec ...
// cat) and decompresses it with zstd.
Result<std::string> fetchTaskLogs(const std::string& nameSpace, const std::string& deployment,
                                  const std::string& container, const std::string& logPrefix, int64_t taskID,
                                  const std::string& repo);

void addCiLogsCommand(cli::Command& ci);

}  // namespace fenno
