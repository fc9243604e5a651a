// How the signaling server's unexpected answers become error values, and how
// long to wait before trying again.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/client.h"

namespace quillon {

// The server refused the token (401 or 403). Found by identity through any wrapping.
extern const Error errTokenRejected;

// A refused token with the server's (redacted, cleaned, shortened) reason.
// It wraps errTokenRejected.
class authError final : public ErrorBase {
 public:
  authError(int status, std::string reason) : Status(status), Reason(std::move(reason)) {}
  std::string message() const override;
  const Error* unwrap() const override { return &cause_; }

  int Status;
  std::string Reason;  // at most 200 bytes

 private:
  Error cause_ = errTokenRejected;
};

// Any other unexpected status, with the server's Retry-After hint.
class signalingStatusError final : public ErrorBase {
 public:
  signalingStatusError(int code, Duration retryAfter) : Code(code), RetryAfter(retryAfter) {}
  std::string message() const override;

  int Code;
  Duration RetryAfter;  // 0 when the server gave none
};

// Turns an answer whose status the caller did not expect into an error.
Error statusError(const http::Response& resp);

// The server's reason for refusing a token, from the start of the body: the
// token the request carried is redacted, control, invisible and white-space
// characters become single blanks, and the text is cut to 200 bytes.
std::string authFailureReason(const http::Response& resp);

// The bearer token in a request's Authorization field, or "".
std::string requestBearerToken(const http::Headers& requestHeaders);

// s cut to at most limit bytes at a character boundary, ending in "…" when cut.
std::string truncateReason(std::string_view s, size_t limit = 200);

// The delay before the next attempt after err, given the one the caller's
// backoff proposes: 15 s to 30 s after a refused token, at least the server's
// Retry-After after an unexpected status, else the proposal.
Duration signalingRetryDelay(const Error& err, Duration proposed);

}  // namespace quillon
