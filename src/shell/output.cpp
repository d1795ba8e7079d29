/*
 * Helpers that commands share for JSON output and for checking the --host flag.
 */
#include "shell/output.h"

#include <string_view>

#include "base/log.h"
#include "base/text.h"

namespace fenno {

bool wantsJson(const std::string& format) { return format == "json"; }

void printJson(const Json& value) { stdoutWrite(jsonEncodeIndent(value) + "\n"); }

Json jsonTime(const Time& t) {
  if (t.isZero()) return nullptr;
  return formatRFC3339Nano(t);
}

Error checkHostFlag(const std::string& host) {
  // These mark a path, query, fragment, user or white space. The colon is left out because a port
  // may follow it.
  static constexpr std::string_view notInHost = "/?#@ \t\r\n";
  if (host.find("://") == std::string::npos && host.find_first_of(notInHost) == std::string::npos) return {};
  return makeError(
      "--host takes a host name with an optional port (git.example.org or git.example.org:3000), got " +
      quote(host));
}

}  // namespace fenno
