#include "shell/slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "os/files.h"
#include "base/text.h"

namespace fenno {

namespace {

constexpr std::string_view slotPrefix = "fenno-slot-";

// Lexical path cleaning with the rules of Go's filepath.Clean.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  for (const auto& part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  out += join(parts, "/");
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string parentDir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

// Reads a leading decimal integer the way a %d scan does: optional blanks,
// an optional sign, digits; the rest is ignored. Overflow reads as nothing.
bool scanDecimal(std::string_view s, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  unsigned long long v = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == start) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

int64_t slotPort(int64_t n) {
  // Wraps like two's-complement arithmetic instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(n) + 19998u);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string current(path);
  for (;;) {
    std::string base = baseName(current);
    if (hasPrefix(base, slotPrefix)) {
      int64_t n = 0;
      if (scanDecimal(std::string_view(base).substr(slotPrefix.size()), n) && n > 0) {
        return SlotInfo{base, slotPort(n)};
      }
    }
    std::string parent = parentDir(current);
    if (parent == current) {
      return makeError("not inside a fenno-slot-N worktree (current path: " + std::string(path) + ")");
    }
    current = std::move(parent);
  }
}

Result<SlotInfo> currentSlotInfo() {
  // Like Go's os.Getwd: prefer $PWD when it names the working directory, so
  // a worktree reached through a symbolic link keeps its name.
  std::string pwd = getenvString("PWD");
  struct stat dot {}, env {};
  if (!pwd.empty() && pwd.front() == '/' && ::stat(".", &dot) == 0 && ::stat(pwd.c_str(), &env) == 0 &&
      dot.st_dev == env.st_dev && dot.st_ino == env.st_ino) {
    return slotInfoFromPath(pwd);
  }
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return wrapError("getting working directory: ", makeError("getwd: " + errnoText(errno)));
  }
  buf.resize(std::strlen(buf.c_str()));
  return slotInfoFromPath(buf);
}

}  // namespace fenno
