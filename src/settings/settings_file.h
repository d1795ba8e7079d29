#pragma once

// Configuration files: a YAML mapping of setting keys to single values.

#include <sys/stat.h>
#include <sys/types.h>
#include <optional>
#include <string>

#include "base/error.h"
#include "settings/settings.h"

namespace fenno {

// Reads and parses the file; nullopt when it does not exist. A file that
// another user could change is refused: it decides where tokens are sent.
Result<std::optional<ConfigFile>> readConfigFile(const std::string& path);

// Parses the text of a file; errors read "<path>:<line>: <what was wrong>".
Result<ConfigFile> parseConfigText(const std::string& path, const std::string& text);

// Fails when the file, or the directory it is in, can be written by a user
// other than `me` and root.
Error checkConfigFileOwnership(const std::string& path, const struct stat& file, const struct stat& dir,
                               uid_t me);

}  // namespace fenno
