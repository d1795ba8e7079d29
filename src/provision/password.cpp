#include "provision/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "os/files.h"

namespace fenno {

Result<std::string> randomPassword() {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::size_t length = 32;
  // Bytes at or above 248 (= 4 * 62) are rejected so every character is
  // equally likely.
  static constexpr unsigned limit = 4 * alphabet.size();

  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    ssize_t n = getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError("reading random bytes: " + errnoText(errno));
    }
    for (ssize_t i = 0; i < n && out.size() < length; ++i) {
      if (buf[i] < limit) out.push_back(alphabet[buf[i] % alphabet.size()]);
    }
  }
  // Leave no copy of the random bytes on the stack.
  explicit_bzero(buf, sizeof buf);
  return out;
}

}  // namespace fenno
