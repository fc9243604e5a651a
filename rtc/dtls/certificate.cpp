/*
 * Creates a self-signed P-256 certificate and computes certificate digests in the colon-separated
 * hex form used by SDP fingerprints. generate() builds and signs the certificate and hands the key
 * and certificate to a Certificate. That object's constructor stores their SHA-256 fingerprint,
 * and its destructor frees both.
 */
#include "rtc/dtls/certificate.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <stdexcept>

namespace quillon::rtc {

Certificate::Certificate(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {
  certificateFingerprint(cert_, "sha-256", &fingerprint_);
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::shared_ptr<Certificate> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("dtls: cannot create a certificate");
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 64-bit serial positive as an ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Offsets are in seconds from now: notBefore is one day back and notAfter is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillon"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed below with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("dtls: cannot sign the certificate");
  }
  return std::shared_ptr<Certificate>(new Certificate(key, cert));
}

Error certificateFingerprint(X509* cert, const std::string& algorithm, std::string* out) {
  std::string name;
  // The algorithm name is matched case-insensitively, but the error message quotes it as given.
  for (char c : algorithm) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const EVP_MD* md = name == "sha-256"   ? EVP_sha256()
                     : name == "sha-1"   ? EVP_sha1()
                     : name == "sha-384" ? EVP_sha384()
                     : name == "sha-512" ? EVP_sha512()
                                         : nullptr;
  if (!md) return errorf("unsupported fingerprint algorithm {:?}", algorithm);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, digest, &n)) return errorf("cannot hash the certificate");
  static const char hex[] = "0123456789ABCDEF";
  out->clear();
  // Each digest byte becomes two upper-case hex digits, with colons between bytes. The bytes 0x0A,
  // 0xFF give "0A:FF", and a 32-byte SHA-256 digest gives 95 characters.
  for (unsigned int i = 0; i < n; ++i) {
    if (i) *out += ':';
    *out += hex[digest[i] >> 4];
    *out += hex[digest[i] & 15];
  }
  return {};
}

}  // namespace quillon::rtc
