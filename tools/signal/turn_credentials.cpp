/*
 * Mints short-lived TURN credentials by signing the user name, made of the expiry and id, with
 * HMAC-SHA1 under the shared secret and base64-encoding the digest. turnCredentialsJSON puts them
 * together with the TTL and server URLs as one JSON object.
 */
#include "tools/signal/turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace quillon::sigserver {

TurnCredentials mintTurnCredentials(const std::string& secret, const std::string& id,
                                    WallTime expires) {
  // The expiry is truncated to whole seconds, e.g. 1000.9 s after the epoch with id "x" gives
  // "1000:x".
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  TurnCredentials c;
  c.username = std::to_string(unix) + ":" + id;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &macLen);
  // Room for 4 characters per 3 bytes, rounded up, e.g. a 20-byte SHA-1 digest needs 28.
  std::string b64(4 * ((macLen + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(macLen));
  b64.resize(static_cast<size_t>(n));
  c.credential = std::move(b64);
  return c;
}

std::string turnCredentialsJSON(const TurnCredentials& c, Duration ttl,
                                const std::vector<std::string>& urls) {
  nlohmann::ordered_json j;
  j["username"] = c.username;
  j["credential"] = c.credential;
  j["ttl"] = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  j["urls"] = urls;
  // Compact output; invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillon::sigserver
