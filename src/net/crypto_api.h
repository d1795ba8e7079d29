#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace fenno {

// The few libcrypto calls that message signatures need, loaded at their
// first use as libcurl is (net/curl_api.h): commands that never sign or
// check a signature never pay for loading the library.
struct CryptoApi {
  unsigned char* (*hmac)(const EVP_MD*, const void* key, int keyLen, const unsigned char* data,
                         std::size_t dataLen, unsigned char* md, unsigned int* mdLen);
  const EVP_MD* (*sha256)();
  int (*memcmp)(const void*, const void*, std::size_t);
};

// The loaded library (initialised once), or nullptr with `error` set.
const CryptoApi* cryptoApi(std::string* error = nullptr);

}  // namespace fenno
