#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace fenno::sandbox {

// A throwaway self-signed certificate for one IP address, made at start so
// the HTTPS stand-in needs no files from elsewhere. The key never leaves
// memory; the certificate is what clients trust (SSL_CERT_FILE).
class SelfSignedCert {
 public:
  static Result<std::shared_ptr<SelfSignedCert>> generate(const std::string& ip);
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& pem() const { return pem_; }
  // The private key as PEM text, for the server's TLS setup.
  std::string keyPem() const;

 private:
  SelfSignedCert() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

}  // namespace fenno::sandbox
