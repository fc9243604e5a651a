/*
 * Builds and sends the HTTP requests of the signaling protocol over one client shared by the App.
 * newSignalingRequest checks the URL and adds the bearer token. pollMailbox long-polls a mailbox
 * for one signal, and postSend posts one. Each runs under its own time limit and turns unexpected
 * statuses into errors through statusError.
 */
#include "core/signaling/exchange.h"

#include <mutex>

#include "core/app/app.h"
#include "core/signaling/errors.h"

namespace quillon {

namespace {
constexpr Duration kReceiveLimit = 55s;
constexpr Duration kSendLimit = 15s;
}  // namespace

std::shared_ptr<http::Client> signalingClient(App& a) {
  std::lock_guard lk(a.httpMu);
  // Made on first use under httpMu, then reused by every caller.
  if (!a.httpClient) a.httpClient = std::make_shared<http::Client>();
  return a.httpClient;
}

Error newSignalingRequest(App& a, const Context& ctx, const std::string& method,
                          const std::string& url, std::string body, http::Request* out) {
  if (Error e = http::parseURL(url)) return e;
  http::Request req;
  req.ctx = ctx;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // Without a token the request carries no Authorization field at all.
  if (!a.Token.empty()) req.headers.set("Authorization", "Bearer " + a.Token);
  *out = std::move(req);
  return {};
}

Error pollMailbox(App& a, const Context& ctx, const std::string& baseURL,
                  const std::string& mailboxID, Signal* out) {
  auto limited = withTimeout(ctx, kReceiveLimit);
  http::Request req;
  Error err = newSignalingRequest(
      a, limited.ctx, "GET", baseURL + "/receive?id=" + http::queryEscape(mailboxID), "", &req);
  if (!err) {
    http::Response resp;
    err = signalingClient(a)->send(req, &resp);
    if (err) {
      // When the caller's context has ended, the transport error is returned unwrapped.
      if (!ctx.isDone()) err = errorf("receive request failed: {}", err);
    } else if (resp.status == 200) {
      Signal sig;
      if (resp.truncated) {
        err = errorf("error reading signal response body: body larger than {} bytes", req.maxBody);
      } else if (Error e = decodeSignal(resp.body, &sig)) {
        err = errorf("signal JSON unmarshal error: {}", e);
      } else {
        a.debug("<-- {} receive {} signal from {}", mailboxID, sig.Type, sig.From);
        *out = std::move(sig);
      }
    } else if (resp.status == 204) {
      *out = Signal{};
    } else {
      err = statusError(resp);
    }
  }
  // Released on every path, including a 204 answer, which leaves an empty Signal and no error.
  limited.cancel();
  return err;
}

Error postSend(App& a, const Context& ctx, const std::string& baseURL, std::string body) {
  auto limited = withTimeout(ctx, kSendLimit);
  http::Request req;
  Error err = newSignalingRequest(a, limited.ctx, "POST", baseURL + "/send", std::move(body), &req);
  if (!err) {
    req.headers.set("Content-Type", "application/json");
    http::Response resp;
    err = signalingClient(a)->send(req, &resp);
    // Only 202 counts as accepted, so even a 200 becomes an error.
    if (!err && resp.status != 202) err = statusError(resp);
  }
  limited.cancel();
  return err;
}

}  // namespace quillon
