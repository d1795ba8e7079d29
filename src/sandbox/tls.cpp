/*
 * Builds a self-signed certificate with OpenSSL and gives it and its key out as PEM text.
 * generate() makes the key, then fills in the fields and extensions, signs, and encodes the
 * result. A failed step returns an error naming it, and the destructor frees whatever was built so
 * far. The certificate's PEM is kept, while the key's is encoded anew on each keyPem() call.
 */
#include "sandbox/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fenno::sandbox {

namespace {

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<std::shared_ptr<SelfSignedCert>> SelfSignedCert::generate(const std::string& ip) {
  std::shared_ptr<SelfSignedCert> out(new SelfSignedCert());
  auto fail = [](const char* step) { return makeError(std::string("generating the certificate: ") + step); };

  out->key_ = EVP_EC_gen("P-256");
  if (out->key_ == nullptr) return fail("key");
  out->cert_ = X509_new();
  X509* cert = out->cert_;
  if (cert == nullptr) return fail("certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("serial number");
  serial[0] &= 0x7f;  // a positive number
  // The number is copied into the serial field the certificate already owns, so bn is temporary;
  // BN_free accepts null.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return fail("serial number");

  X509_NAME* name = X509_get_subject_name(cert);
  // Version 2 means X.509 v3, as the field counts from zero, and extensions need v3. Validity
  // starts an hour back to tolerate clock differences and ends 604800 seconds (seven days) from
  // now.
  ok = X509_set_version(cert, 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("fenno sandbox"), -1, -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert, out->key_) == 1;
  if (!ok) return fail("fields");
  // Its own trust anchor, valid for the server's address only.
  ok = addExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
       addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       addExtension(cert, NID_ext_key_usage, "serverAuth") &&
       addExtension(cert, NID_subject_alt_name, "IP:" + ip) &&
       addExtension(cert, NID_subject_key_identifier, "hash");
  if (!ok) return fail("extensions");
  // The signature covers all the fields and extensions, so any later change to them would
  // invalidate it.
  if (X509_sign(cert, out->key_, EVP_sha256()) == 0) return fail("signature");

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
    BIO_free(bio);
    return fail("PEM");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  out->pem_.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The text is unencrypted, since no cipher or passphrase is given. A failure yields an empty
// string, not an error.
std::string SelfSignedCert::keyPem() const {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(bio);
  return out;
}

SelfSignedCert::~SelfSignedCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace fenno::sandbox
