/*
 * Reads, writes and replaces files through POSIX descriptors, and turns errno values into errors
 * that name the operation and the path. A missing file gets one shared marker as its cause,
 * attached when the error is built and looked for when it is tested, so no texts are compared. A
 * replacement goes through a temporary file in a fixed order: write, set the mode, sync, close,
 * rename, sync the directory. Where several steps fail, the first error is the one reported.
 */
#include "os/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fenno {

namespace {

// One shared instance so that isNotExist can recognise it in a cause chain.
const Error& notExistMarker() {
  static const Error marker = makeError("no such file or directory");
  return marker;
}

// write may take only part of the data, so the rest is offered again until nothing is left; a call
// interrupted by a signal is repeated.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only a lone leading capital is lowered: "Input/output error" becomes "input/output error",
  // while a text that starts with an acronym, such as "RPC", keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string prefix = std::string(op) + " " + std::string(path) + ": ";
  // Only ENOENT carries the marker, so isNotExist stays false for other failures such as ENOTDIR
  // or EACCES.
  if (err == ENOENT) return wrapError(prefix, notExistMarker());
  return makeError(prefix + errnoText(err));
}

bool isNotExist(const Error& err) { return err.is(notExistMarker()); }

namespace {

Result<std::string> readAllFd(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    // The end is known only from a read of 0 bytes, not from the file's size, which files under
    // /proc report as 0.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/etc" the part before the slash is empty; the root must be named instead.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  auto out = readAllFd(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> readAllStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return pathError("read", "/dev/stdin", errno);
    }
  }
}

Error checkOwnRegularFile(int fd, const std::string& path) {
  struct stat st {};
  // The check asks the open descriptor, not the path, so what is judged is the very file that gets
  // read, even if the path is changed meanwhile.
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (st.st_uid != ::geteuid()) {
    return makeError(path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if (!S_ISREG(st.st_mode)) return makeError(path + " is not a regular file");
  return {};
}

Result<std::string> readOwnFile(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO with no writer would hang before the check below could
  // refuse it. O_NOFOLLOW concerns the last component of the path only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  Result<std::string> out = checkOwnRegularFile(fd, path);
  if (!out.error()) out = readAllFd(fd, path);
  ::close(fd);
  return out;
}

Error writeFreshFile(const std::string& path, std::string_view data, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  // O_EXCL makes the open fail if anything has appeared at the path since the unlink, rather than
  // write into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err = writeAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = pathError("sync", path, errno);
  // close can report a write error that came late, so it counts as a failure, but it doesn't hide
  // an earlier one.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return pathError("sync", dir, err);
  return {};
}

Error makeParentDirs(const std::string& path, mode_t mode) {
  std::string dir = dirOf(path);
  if (dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for "a/b/c.txt" the call for "a/b" recurses to make "a", then makes "b".
  // The recursion ends at a directory that exists, at "/" or at ".".
  if (auto err = makeParentDirs(dir, mode)) return err;
  // EEXIST is no failure: another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return {};
}

namespace {

// A new file beside `path` with a random name; never one someone else prepared.
Result<int> createRandomTemp(const std::string& path, mode_t mode, std::string& tmp) {
  // Only a name that is already taken leads to another try; other open errors return at once.
  // Eight random bytes make 16 hex digits, and the suffix holds one byte more for the terminator.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[8];
    if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return makeError("reading random bytes failed");
    char suffix[17];
    for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", rnd[i]);
    tmp = path + ".tmp-" + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return pathError("open", tmp, errno);
  }
  return pathError("open", tmp, EEXIST);
}

Result<int> createNamedTemp(const std::string& tmp, mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return pathError("remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", tmp, errno);
  return fd;
}

}  // namespace

ReplaceError replaceFileAtomically(const std::string& linkOrPath, std::string_view data,
                                   const ReplaceOptions& options) {
  std::string path = linkOrPath;
  if (options.throughLink) {
    // A link that leads nowhere is replaced like any other file.
    if (char* real = ::realpath(linkOrPath.c_str(), nullptr)) {
      // From here on the target's own path is used, so a randomly named temporary file lies in the
      // target's directory and the rename stays within one file system.
      path = real;
      std::free(real);
    }
  }
  // Looked at, not followed: only a regular file there lends its mode.
  struct stat st {};
  const bool existing = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::string tmp = options.tempPath;
  Result<int> opened = tmp.empty() ? createRandomTemp(path, options.newFileMode, tmp)
                                   : createNamedTemp(tmp, options.newFileMode);
  if (!opened.ok()) return {ReplaceStep::Write, opened.error()};
  const int fd = *opened;
  Error err = writeAll(fd, data, tmp);
  // fchmod isn't subject to the umask, so the kept bits arrive exactly: 0100640 & 07777 gives
  // 0640, without the file type. It comes before the sync so that the mode is synced with the
  // content.
  if (!err && existing && ::fchmod(fd, st.st_mode & options.keptModeBits) != 0) err = pathError("chmod", tmp, errno);
  // The content must be on disk before the rename; otherwise a crash could leave the new name on
  // an empty or partial file.
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return {ReplaceStep::Write, err};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return {ReplaceStep::Rename, makeError("rename " + tmp + " " + path + ": " + errnoText(e))};
  }
  // The new content is already in place here, so the step tells the caller that only its
  // durability is in doubt.
  if (Error synced = syncDir(dirOf(path))) return {ReplaceStep::SyncDir, synced};
  return {};
}

}  // namespace fenno
