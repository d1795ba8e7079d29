#include "net/crypto_api.h"

#include <dlfcn.h>

#include <mutex>

namespace fenno {

namespace {

template <class F>
bool bindSymbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

const CryptoApi* cryptoApi(std::string* error) {
  static CryptoApi api{};
  static std::string loadError;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl's TLS already needs it, so every machine that runs fenno has it.
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      loadError = std::string("loading libcrypto: ") + (why ? why : "unknown error");
      return;
    }
    if (!(bindSymbol(lib, "HMAC", api.hmac) && bindSymbol(lib, "EVP_sha256", api.sha256) &&
          bindSymbol(lib, "CRYPTO_memcmp", api.memcmp))) {
      loadError = "loading libcrypto: missing symbols";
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
