// A self-signed ECDSA certificate for DTLS and its SDP fingerprint.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace quillon::rtc {

class Certificate {
 public:
  // A fresh P-256 key with a certificate valid from a day ago for 30 days.
  static std::shared_ptr<Certificate> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return cert_; }
  // "sha-256" and the upper-case hex digest with colons, as in a=fingerprint.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  Certificate(EVP_PKEY* key, X509* cert);
  EVP_PKEY* key_;
  X509* cert_;
  std::string fingerprint_;
};

// The digest of cert with the named hash ("sha-256", "sha-1", "sha-384",
// "sha-512", any case) as colon-separated upper-case hex; an error for an
// unknown hash.
Error certificateFingerprint(X509* cert, const std::string& algorithm, std::string* out);

}  // namespace quillon::rtc
