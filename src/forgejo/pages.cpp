/*
 * Helpers for paged lists: reading the server's total, wording the notice of left-out items and
 * addressing later pages.
 */
#include "forgejo/pages.h"

#include <fmt/format.h>

#include "forgejo/input.h"

namespace fenno {

std::optional<int64_t> totalCountHeader(const HttpResponse& resp) {
  const auto n = parseDecimalInt(resp.header("x-total-count"));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::string moreLine(int64_t more, std::string_view flag) {
  if (more <= 0) return "";
  return fmt::format("({} more; use {})\n", more, flag);
}

std::string pagePath(const std::string& firstPagePath, int page) {
  if (page <= 1) return firstPagePath;
  // `pulls?state=open` has a query already and gets `&page=2`; a plain `pulls` gets `?page=2`.
  return fmt::format("{}{}page={}", firstPagePath, firstPagePath.find('?') == std::string::npos ? '?' : '&',
                     page);
}

}  // namespace fenno
