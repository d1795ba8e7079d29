#include "net/crypto_api.h"

#include "net/lazy_library.h"

namespace fenno {

namespace {

const char* fillCrypto(void* lib, CryptoApi& api) {
  if (!(bindSymbol(lib, "HMAC", api.hmac) && bindSymbol(lib, "EVP_sha256", api.sha256) &&
        bindSymbol(lib, "CRYPTO_memcmp", api.memcmp)))
    return "missing symbols";
  return nullptr;
}

}  // namespace

const CryptoApi* cryptoApi(std::string* error) {
  // libcurl's TLS already needs it, so every machine that runs fenno has it.
  static LazyLibrary<CryptoApi> library("libcrypto.so.3", "libcrypto", fillCrypto);
  return library.get(error);
}

}  // namespace fenno
