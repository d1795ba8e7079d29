#include "settings/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

// g++ 12 misreads yaml-cpp's iterator temporaries as dangling; the
// diagnostic's location is the header, so it is quieted around both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "os/files.h"

namespace fenno {

namespace {

std::string modeText(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool trustedOwner(uid_t owner, uid_t me) { return owner == 0 || owner == me; }

std::string at(const std::string& path, int line) { return path + ":" + std::to_string(line) + ": "; }

}  // namespace

Error checkConfigFileOwnership(const std::string& path, const struct stat& file, const struct stat& dir,
                               uid_t me) {
  const std::string refusing = "; refusing to read it";
  if (!trustedOwner(file.st_uid, me)) {
    return makeError("configuration file " + path + " is owned by another user (uid " +
                     std::to_string(file.st_uid) + ")" + refusing);
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return makeError("configuration file " + path + " is writable by other users (mode " +
                     modeText(file.st_mode) + ")" + refusing);
  }
  // Whoever may write the directory may put another file in its place;
  // the sticky bit (as on /tmp) keeps them from it.
  bool dirOpen = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
  if (!trustedOwner(dir.st_uid, me) || dirOpen) {
    return makeError("the directory of configuration file " + path + " can be written by other users (uid " +
                     std::to_string(dir.st_uid) + ", mode " + modeText(dir.st_mode) + ")" + refusing);
  }
  return {};
}

Result<ConfigFile> parseConfigText(const std::string& path, const std::string& text) {
  ConfigFile file{path, {}};
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return makeError(at(path, e.mark.line + 1) + e.msg);
  }
  if (doc.IsNull()) return file;  // empty, or comments only
  if (!doc.IsMap()) {
    return makeError(at(path, doc.Mark().line + 1) + "expected \"key: value\" lines, one setting per line");
  }
  std::map<std::string, int> seen;
  const YAML::Node& top = doc;
  for (auto it = top.begin(); it != top.end(); ++it) {
    // Copies: the iterator hands out a temporary pair.
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    int line = k.Mark().line + 1;
    if (!k.IsScalar()) return makeError(at(path, line) + "a key must be a plain name");
    std::string key = k.Scalar();
    if (auto first = seen.find(key); first != seen.end()) {
      return makeError(at(path, line) + quote(key) + " is set twice (first on line " +
                       std::to_string(first->second) + ")");
    }
    seen.emplace(key, line);
    std::string value;
    if (v.IsScalar()) {
      value = v.Scalar();
    } else if (!v.IsNull()) {
      return makeError(at(path, line) + "the value of " + quote(key) + " must be a single value, not a " +
                       (v.IsSequence() ? "list" : "mapping"));
    }
    file.entries.push_back({std::move(key), std::move(value), line});
  }
  return file;
}

Result<std::optional<ConfigFile>> readConfigFile(const std::string& path) {
  // Followed through a symbolic link on purpose: mounted configuration
  // (a Kubernetes ConfigMap) is a link to the real file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<ConfigFile>();
    return pathError("open", path, errno);
  }
  struct stat st {
  }, dirSt{};
  std::string text;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = pathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = makeError("configuration file " + path + " is not a regular file");
  } else if (::stat(dirOf(path).c_str(), &dirSt) != 0) {
    err = pathError("stat", dirOf(path), errno);
  } else if (Error own = checkConfigFileOwnership(path, st, dirSt, ::geteuid())) {
    err = own;
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = pathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (err) return err;
  auto parsed = parseConfigText(path, text);
  if (!parsed.ok()) return parsed.error();
  return std::optional<ConfigFile>(std::move(*parsed));
}

}  // namespace fenno

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
