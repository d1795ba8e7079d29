#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// The text of an errno value as Go words it ("no such file or directory").
std::string errnoText(int err);
// "<op> <path>: <errno text>", Go's *PathError.
Error pathError(std::string_view op, std::string_view path, int err);
// True when the error (or a cause) says the file does not exist.
bool isNotExist(const Error& err);

Result<std::string> readWholeFile(const std::string& path);
// Everything on standard input, up to its end.
Result<std::string> readAllStdin();
// Reads a file that may sit in a shared directory such as /tmp: never
// through a symbolic link, and only a regular file that this user owns.
Result<std::string> readOwnFile(const std::string& path);
// Creates `path` afresh (an old file there is removed first; never through a
// link or into a file someone else left there), writes `data`, syncs it.
Error writeFreshFile(const std::string& path, std::string_view data, mode_t mode);
// Syncs a directory, so that a rename in it is durable.
Error syncDir(const std::string& dir);
// The directory part of a path ("." when there is none).
std::string dirOf(const std::string& path);
// Fails unless the open descriptor is a regular file owned by this user.
Error checkOwnRegularFile(int fd, const std::string& path);
// Creates the directory of `path` and any missing parents with `mode`.
Error makeParentDirs(const std::string& path, mode_t mode);
// What replaceFileAtomically was doing when it failed.
enum class ReplaceStep { None, Write, Rename, SyncDir };

struct ReplaceError {
  ReplaceStep step = ReplaceStep::None;
  Error error;
  explicit operator bool() const { return step != ReplaceStep::None; }
};

struct ReplaceOptions {
  mode_t newFileMode = 0600;  // less the umask; an existing regular file keeps its mode
  mode_t keptModeBits = 07777;  // the bits of an existing file's mode that the new one keeps
  // The temporary file; empty: a fresh random name beside the file. A fixed
  // name is removed first if it exists (a link there is removed, not followed).
  std::string tempPath;
  // A symbolic link at the path: false replaces the link itself; true
  // replaces the file it leads to (a file the user keeps elsewhere, as
  // dotfile managers do, in a directory only that user can write).
  bool throughLink = false;
};

// Replaces the file's content as one step: writes a temporary file in the
// same directory (created exclusively, never through a symbolic link), syncs
// it, renames it over `path` and syncs the directory. A crash at any instant
// leaves the old or the new content. A symbolic link at `path` is replaced,
// not followed (files may live in shared directories such as /tmp), unless
// the options say otherwise. On
// failure the temporary file is removed and nothing at `path` has changed,
// unless only the directory sync failed.
ReplaceError replaceFileAtomically(const std::string& path, std::string_view data,
                                   const ReplaceOptions& options);

}  // namespace fenno
