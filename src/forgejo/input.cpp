#include "forgejo/input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "base/text.h"
#include "forgejo/remote.h"

namespace fenno {

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

Result<std::string> repoOrInferred(std::string repo) {
  if (!repo.empty()) return repo;
  auto inferred = repoFromGitRemote();
  if (!inferred.ok()) return wrapError("--repo not set and could not infer from git remote: ", inferred.error());
  return std::move(*inferred);
}

Result<issueTarget> resolveIssueTarget(const std::vector<std::string>& args, std::string repoFlag) {
  std::string numberArg = args.empty() ? std::string() : args.back();
  if (args.size() >= 2) repoFlag = args[0];
  auto repo = repoOrInferred(std::move(repoFlag));
  if (!repo.ok()) return repo.error();
  const auto n = parseDecimalInt(numberArg);
  if (!n || *n < 1) return makeError("issue must be a positive integer, got " + quote(numberArg));
  return issueTarget{std::move(*repo), *n};
}

namespace {

// strerror text in the lower-case form Go prints ("no such file or directory").
std::string forgejoErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Result<std::string> forgejoReadFd(int fd, const std::string& name) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return makeError("read " + name + ": " + forgejoErrnoText(errno));
    }
  }
}

}  // namespace

Result<std::string> readAllStdin() { return forgejoReadFd(STDIN_FILENO, "/dev/stdin"); }

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError("open " + path + ": " + forgejoErrnoText(errno));
  auto data = forgejoReadFd(fd, path);
  ::close(fd);
  return data;
}

}  // namespace fenno
