// The two mailbox exchanges with the signaling server (receive and send), the
// shared HTTP client and the request builder they and the other endpoints of
// the same server use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/signaling/signal.h"
#include "http/client.h"

namespace quillon {

class App;

// The App's shared client, made on first use.
std::shared_ptr<http::Client> signalingClient(App& a);

// A request bound to ctx, carrying "Authorization: Bearer <Token>" when the
// App has a token. Fails when the URL cannot be used.
Error newSignalingRequest(App& a, const Context& ctx, const std::string& method,
                          const std::string& url, std::string body, http::Request* out);

// One long poll of a mailbox: the oldest waiting signal, or an empty signal
// (empty Type) when the server had none.
Error pollMailbox(App& a, const Context& ctx, const std::string& baseURL,
                  const std::string& mailboxID, Signal* out);

// Posts an encoded SendRequest.
Error postSend(App& a, const Context& ctx, const std::string& baseURL, std::string body);

}  // namespace quillon
