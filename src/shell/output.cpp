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
  static constexpr std::string_view notInHost = "/?#@ \t\r\n";
  // Trailing slashes are no path: the commands drop them or keep them, each as it always did.
  std::string_view name(host);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if ((!name.empty() || host.empty()) && name.find("://") == std::string_view::npos &&
      name.find_first_of(notInHost) == std::string_view::npos)
    return {};
  return makeError(
      "--host takes a host name with an optional port (git.example.org or git.example.org:3000), got " +
      quote(host));
}

}  // namespace fenno
