/*
 * Reads the url and token pairs out of a YAML login list and reduces a URL to its bare host name.
 * The two functions share no state and don't call each other. The login reader turns a YAML
 * failure into an empty list, while the host parser returns an error for the malformed URLs it
 * detects and an empty string for a URL with no "//" part.
 */
#include "shell/tea.h"

#include <yaml-cpp/yaml.h>

namespace fenno {

std::vector<teaLogin> readTeaLogins(const std::string& path) {
  std::vector<teaLogin> out;
  try {
    const YAML::Node root = YAML::LoadFile(path);
    if (!root.IsMap()) return out;
    const YAML::Node logins = root["logins"];
    if (!logins || logins.IsNull()) return out;
    if (!logins.IsSequence()) return {};
    auto scalar = [](const YAML::Node& node, const char* key) -> std::string {
      const YAML::Node v = node[key];
      if (!v || v.IsNull() || !v.IsScalar()) return "";
      return v.as<std::string>();
    };
    for (const YAML::Node& login : logins) {
      if (!login.IsMap()) continue;
      // A missing, null or non-scalar value becomes an empty string, so an entry without a token
      // still counts as a login.
      out.push_back({scalar(login, "url"), scalar(login, "token")});
    }
  } catch (const YAML::Exception&) {
    // Drops even the logins gathered before the exception, so a caller never gets half a list.
    return {};
  }
  return out;
}

Result<std::string> urlHostname(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return makeError("invalid control character in URL");
  }
  // Scheme: a letter, then letters, digits, + - . up to the first colon.
  std::string_view rest = url;
  size_t colon = url.find(':');
  bool hasScheme = false;
  if (colon != std::string_view::npos && colon > 0) {
    hasScheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = url[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) {
        hasScheme = false;
        break;
      }
    }
  }
  if (hasScheme) {
    rest = url.substr(colon + 1);
  } else if (colon != std::string_view::npos) {
    // A colon in the first path segment of a scheme-less URL is an error.
    size_t slash = url.find('/');
    if (slash == std::string_view::npos || colon < slash) {
      return makeError("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' counts, so one inside the user information can't shift the host: u@v@h:80 leaves
  // h:80, split below into h and 80.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return makeError("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    // In [::1]:80 the bracket closes at index 4, so the three characters ::1 are the host and :80
    // is left for the port.
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return makeError("invalid port after host");
      port = after.substr(1);
    }
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return makeError("invalid port");
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return makeError("invalid character in host name");
    }
  }
  return std::string(host);
}

}  // namespace fenno
