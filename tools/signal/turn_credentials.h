// Short-lived TURN credentials in the scheme of TURN servers' shared-secret
// authentication (coturn's use-auth-secret): the user name is
// "<expiry unix time>:<id>", the password base64(HMAC-SHA1(secret, user name)).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace quillon::sigserver {

struct TurnCredentials {
  std::string username;
  std::string credential;
};

TurnCredentials mintTurnCredentials(const std::string& secret, const std::string& id,
                                    WallTime expires);

// The JSON answer of the credentials endpoint.
std::string turnCredentialsJSON(const TurnCredentials& c, Duration ttl,
                                const std::vector<std::string>& urls);

}  // namespace quillon::sigserver
