/*
 * Posts signals to the signaling server through postSend. sendSignalCtx stamps a session's signal
 * with the protocol version and session id, encodes it once and posts the same body with backoff
 * until it is accepted, the token is rejected or ctx ends. sendReset builds a reset signal for the
 * slot's peer and tries at most kResetAttempts posts, dropping every failure without logging.
 */
#include "core/signaling/send.h"

#include "base/backoff.h"
#include "core/app/app.h"
#include "core/signaling/errors.h"
#include "core/signaling/exchange.h"

namespace quillon {

namespace {

constexpr int64_t kProtocolVersion = 2;
constexpr int kResetAttempts = 5;

// The signal and its envelope, encoded; the error texts are the ones logged.
Error encodeForSend(const Signal& sig, std::string* body) {
  // The signal is encoded first and then embedded as raw JSON in the envelope, with From and To
  // taken from it.
  std::string payload;
  if (Error e = encodeSignal(sig, &payload)) return errorf("JSON marshal error: {}", e);
  if (Error e = encodeSendRequest({sig.From, sig.To, payload}, body)) {
    return errorf("failed to marshal send request: {}", e);
  }
  return {};
}

}  // namespace

Error sendSignalCtx(Config& slot, const std::string& sessionID, const Context& ctx, Signal* sig) {
  App& a = *slot.app;
  sig->V = kProtocolVersion;
  sig->Session = sessionID;
  std::string body;
  if (Error e = encodeForSend(*sig, &body)) {
    a.logErr("{}", e);
    return e;
  }
  // Each wait is chosen by signalingRetryDelay from the error and the next backoff step, which
  // starts at 200ms and grows to at most 10s.
  Backoff backoff(200ms, 10s);
  while (!ctx.isDone()) {
    Error err = postSend(a, ctx, slot.SigBaseURL, body);
    if (!err) {
      a.debug("--> {} send {} signal to {}", slot.channelName, sig->Type, sig->To);
      return {};
    }
    // Checked after a failure so a cancelled post is reported as cancellation rather than retried.
    if (ctx.isDone()) return errorf("{} context cancelled http post req", slot.channelName);
    // A rejected token ends the send at once; retrying the same token is not attempted.
    if (is(err, errTokenRejected)) {
      a.logErr("{}: {}", slot.channelName, err);
      return err;
    }
    if (const auto* s = as<signalingStatusError>(err)) {
      a.warn("server returned non-202 status: {}", s->Code);
    }
    sleepCtx(ctx, signalingRetryDelay(err, backoff.next()));
  }
  return errorf("{} sending signal cancelled by context", slot.channelName);
}

void sendReset(Config& slot, const Context& ctx, const std::string& sessionID) {
  App& a = *slot.app;
  Signal sig;
  sig.Type = "reset";
  sig.V = kProtocolVersion;
  sig.To = slot.PeerID;
  sig.From = slot.ClientID;
  sig.Session = sessionID;
  std::string body;
  // An encoding failure ends the reset silently.
  if (encodeForSend(sig, &body)) return;
  Backoff backoff(300ms, 3s);
  // Five posts at most, with backoff from 300ms up to 3s; each failure, the fifth included, is
  // followed by a wait unless ctx ends.
  for (int attempt = 0; attempt < kResetAttempts && !ctx.isDone(); ++attempt) {
    Error err = postSend(a, ctx, slot.SigBaseURL, body);
    if (!err) {
      a.debug("--> {} send reset signal to {}", slot.channelName, slot.PeerID);
      return;
    }
    if (is(err, errTokenRejected)) return;
    sleepCtx(ctx, signalingRetryDelay(err, backoff.next()));
  }
}

}  // namespace quillon
