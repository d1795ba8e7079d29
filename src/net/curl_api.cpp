/*
 * Loads libcurl at run time and gives callers one shared table of its functions, filled and
 * initialised at the first request for it.
 */
#include "net/curl_api.h"

#include "net/lazy_library.h"

namespace fenno {

namespace {

// Returns nullptr on success, otherwise the reason for the failure as a string literal, which
// needs no freeing.
const char* fillCurl(void* lib, CurlApi& api) {
  // Kept out of CurlApi because it is called only here.
  CURLcode (*globalInit)(long) = nullptr;
  // The chain stops at the first symbol not found, leaving the later pointers unbound, so a table
  // from a failed fill must not be used.
  bool ok = bindSymbol(lib, "curl_global_init", globalInit) &&
            bindSymbol(lib, "curl_easy_init", api.easy_init) &&
            bindSymbol(lib, "curl_easy_setopt", api.easy_setopt) &&
            bindSymbol(lib, "curl_easy_perform", api.easy_perform) &&
            bindSymbol(lib, "curl_easy_getinfo", api.easy_getinfo) &&
            bindSymbol(lib, "curl_easy_cleanup", api.easy_cleanup) &&
            bindSymbol(lib, "curl_easy_reset", api.easy_reset) &&
            bindSymbol(lib, "curl_easy_strerror", api.easy_strerror) &&
            bindSymbol(lib, "curl_slist_append", api.slist_append) &&
            bindSymbol(lib, "curl_slist_free_all", api.slist_free_all) &&
            bindSymbol(lib, "curl_url", api.url) && bindSymbol(lib, "curl_url_cleanup", api.url_cleanup) &&
            bindSymbol(lib, "curl_url_get", api.url_get) && bindSymbol(lib, "curl_url_set", api.url_set) &&
            bindSymbol(lib, "curl_free", api.free) && bindSymbol(lib, "curl_multi_init", api.multi_init) &&
            bindSymbol(lib, "curl_multi_cleanup", api.multi_cleanup) &&
            bindSymbol(lib, "curl_multi_add_handle", api.multi_add_handle) &&
            bindSymbol(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
            bindSymbol(lib, "curl_multi_perform", api.multi_perform) &&
            bindSymbol(lib, "curl_multi_poll", api.multi_poll) &&
            bindSymbol(lib, "curl_multi_wakeup", api.multi_wakeup) &&
            bindSymbol(lib, "curl_multi_info_read", api.multi_info_read);
  if (!ok) return "missing symbols";
  // libcurl wants its global set-up done before other calls, so it happens before the table is
  // handed out.
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "global initialisation failed";
  return nullptr;
}

}  // namespace

const CurlApi* curlApi(std::string* error) {
  // A function-local static is constructed once, even when several threads make the first call
  // together.
  static LazyLibrary<CurlApi> library("libcurl.so.4", "libcurl", fillCurl);
  return library.get(error);
}

}  // namespace fenno
