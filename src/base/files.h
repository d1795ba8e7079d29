#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace fenno {

// The text of an errno value as Go words it ("no such file or directory").
std::string errnoText(int err);
// "<op> <path>: <errno text>", Go's *PathError.
Error pathError(std::string_view op, std::string_view path, int err);
// True when the error (or a cause) says the file does not exist.
bool isNotExist(const Error& err);

Result<std::string> readWholeFile(const std::string& path);
// Creates the directory of `path` and any missing parents with `mode`.
Error makeParentDirs(const std::string& path, mode_t mode);
// Replaces the file's content as one step: writes a new file beside it
// (created exclusively, never through a symbolic link), syncs it and renames
// it over the old one. A new file gets `newFileMode`; an existing file keeps
// its mode. A symbolic link at `path` is followed to its target.
Error replaceFileAtomically(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace fenno
