#pragma once

// Lists that Forgejo serves in pages. The first request is the one the
// command always made; further pages are fetched only while the caller's
// limit asks for more than the pages so far held. How many items there are
// in all comes from the X-Total-Count header of the answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "base/json.h"
#include "forgejo/decode.h"

namespace fenno {

// X-Total-Count as a non-negative number; nothing when absent or not one.
std::optional<int64_t> totalCountHeader(const HttpResponse& resp);

// "(N more; use --limit)" and a newline, or nothing when nothing was left out.
std::string moreLine(int64_t more, std::string_view flag);

template <class T>
struct listPage {
  std::vector<T> items;
  std::optional<int64_t> total;
};

template <class T>
struct pagedList {
  std::vector<T> items;  // at most the limit
  int64_t more = 0;      // items the server has beyond these
};

// Calls `fetch` with page 1, 2, ... until `limit` items are in hand, a page
// is empty, or the total is reached; without a total, until a page holds
// other than `pageSize` items (the last page, or a server that ignores
// paging and sends everything). With one, a shorter page is not taken for
// the last: a server's MAX_RESPONSE_ITEMS may be below `pageSize`.
template <class T>
Result<pagedList<T>> collectPages(int64_t limit, std::size_t pageSize,
                                  const std::function<Result<listPage<T>>(int page)>& fetch) {
  pagedList<T> out;
  std::optional<int64_t> total;
  for (int page = 1;; ++page) {
    auto p = fetch(page);
    if (!p.ok()) return p.error();
    if (p->total) total = p->total;
    const std::size_t got = p->items.size();
    for (auto& item : p->items) out.items.push_back(std::move(item));
    if (static_cast<int64_t>(out.items.size()) >= limit || got == 0) break;
    if (total ? static_cast<int64_t>(out.items.size()) >= *total : got != pageSize) break;
  }
  int64_t known = static_cast<int64_t>(out.items.size());
  if (total && *total > known) known = *total;
  if (static_cast<int64_t>(out.items.size()) > limit) out.items.resize(static_cast<std::size_t>(limit));
  out.more = known - static_cast<int64_t>(out.items.size());
  return out;
}

// The first `limit` items of a list that came whole in one answer; the rest,
// or the total when the server counts more, are `more`.
template <class T>
pagedList<T> firstItems(listPage<T> all, int64_t limit) {
  pagedList<T> out;
  int64_t known = static_cast<int64_t>(all.items.size());
  if (all.total && *all.total > known) known = *all.total;
  out.items = std::move(all.items);
  if (static_cast<int64_t>(out.items.size()) > limit) out.items.resize(static_cast<std::size_t>(limit));
  out.more = known - static_cast<int64_t>(out.items.size());
  return out;
}

// One page of a list answer: its JSON array decoded item by item with
// `decodeOne`, and the total from X-Total-Count. A body that does not
// decode fails with `context` ("parsing response: ") before the cause.
template <class T, class F>
Result<listPage<T>> decodeListPage(const HttpResponse& resp, F decodeOne, std::string_view context) {
  auto j = jsonParse(resp.body);
  if (!j.ok()) return wrapError(context, j.error());
  auto items = decodeJsonArray<T>(*j, "", decodeOne);
  if (!items.ok()) return wrapError(context, items.error());
  return listPage<T>{std::move(*items), totalCountHeader(resp)};
}

// The path of page `page` of a list: the first page's path unchanged, later
// ones with "&page=N".
std::string pagePath(const std::string& firstPagePath, int page);

}  // namespace fenno
