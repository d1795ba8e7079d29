#include "net/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace fenno {

namespace {

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

const CurlApi* curlApi(std::string* error) {
  static CurlApi api{};
  static std::string loadError;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      loadError = std::string("loading libcurl: ") + (why ? why : "unknown error");
      return;
    }
    CURLcode (*globalInit)(long) = nullptr;
    bool ok =
        bind(lib, "curl_global_init", globalInit) && bind(lib, "curl_easy_init", api.easy_init) &&
        bind(lib, "curl_easy_setopt", api.easy_setopt) && bind(lib, "curl_easy_perform", api.easy_perform) &&
        bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
        bind(lib, "curl_easy_cleanup", api.easy_cleanup) && bind(lib, "curl_easy_reset", api.easy_reset) &&
        bind(lib, "curl_easy_strerror", api.easy_strerror) &&
        bind(lib, "curl_slist_append", api.slist_append) &&
        bind(lib, "curl_slist_free_all", api.slist_free_all) && bind(lib, "curl_url", api.url) &&
        bind(lib, "curl_url_cleanup", api.url_cleanup) && bind(lib, "curl_url_get", api.url_get) &&
        bind(lib, "curl_url_set", api.url_set) && bind(lib, "curl_free", api.free) &&
        bind(lib, "curl_multi_init", api.multi_init) && bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
        bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
        bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
        bind(lib, "curl_multi_perform", api.multi_perform) && bind(lib, "curl_multi_poll", api.multi_poll) &&
        bind(lib, "curl_multi_wakeup", api.multi_wakeup) &&
        bind(lib, "curl_multi_info_read", api.multi_info_read);
    if (!ok) {
      loadError = "loading libcurl: missing symbols";
      return;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loadError = "loading libcurl: global initialisation failed";
      return;
    }
    loaded = true;
  });
  if (!loaded) {
    if (error != nullptr) *error = loadError;
    return nullptr;
  }
  return &api;
}

}  // namespace fenno
