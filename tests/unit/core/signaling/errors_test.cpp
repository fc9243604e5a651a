/*
 * Tests how signaling HTTP responses become errors. Refusals with status 401 or 403 become
 * errTokenRejected, carrying an authError with a cleaned, token-redacted, truncated reason when
 * the body leaves any text. Other statuses become a signalingStatusError with the parsed
 * Retry-After. Also covers truncateReason's cuts at character boundaries and signalingRetryDelay's
 * long wait after refusals and its Retry-After floor.
 */
#include "core/signaling/errors.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quillon {
namespace {

http::Response response(int status, std::string body, std::string token = "",
                        std::string retryAfter = "") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  // The token goes into the request headers as the Authorization that was sent, which is where
  // statusError finds what to redact from the body.
  if (!token.empty()) r.requestHeaders.set("Authorization", "Bearer " + token);
  if (!retryAfter.empty()) r.headers.add("Retry-After", retryAfter);
  return r;
}

TEST(StatusError, RetryAfterForms) {
  struct Case {
    std::string header;
    Duration want;
  } cases[] = {
      {"", 0s},
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0s},
      {"120", 60s},
      {"  7  ", 7s},
      {"\t30\r", 30s},
      {"1.5", 0s},
      {"99999999999999999999", 0s},
  };
  for (const auto& c : cases) {
    // Only a whole non-negative number of seconds, with surrounding whitespace trimmed, counts:
    // "120" is capped to 60 s, while dates, fractions, negatives and overflowing values give 0.
    Error err = statusError(response(503, "busy", "", c.header));
    const auto* s = as<signalingStatusError>(err);
    ASSERT_NE(s, nullptr) << c.header;
    EXPECT_EQ(s->Code, 503);
    EXPECT_EQ(s->RetryAfter, c.want) << quote(c.header);
    EXPECT_EQ(err.message(), "unexpected status 503 from signaling server");
    EXPECT_FALSE(is(err, errTokenRejected));
  }
}

TEST(StatusError, RefusalsCarryACleanRedactedReason) {
  const std::string token = "s3cr3t-token";
  struct Case {
    int status;
    std::string body;
    std::string token;
    std::string wantReason;  // empty: no reason, the wrapped fixed error
  } cases[] = {
      {403, "  bad\0\0token\nhere  ", "", "bad token here"},
      {401, "token " + token + " is unknown; " + token, token,
       "token [redacted] is unknown; [redacted]"},
      {401, "token abcde is unknown", "abcde", "token abcde is unknown"},
      {403, "a\u200b\u202e\ufeff\u2060b\x01\x7f c", "", "a b c"},
      {403, "bad \xff byte", "", "bad \xef\xbf\xbd byte"},
      {401, "", "", ""},
      {403, " \n\t\u200b ", "", ""},
  };
  // A string built from a literal stops at its first NUL, so the body is rebuilt with its full
  // 20-byte length to keep the NULs.
  cases[0].body = std::string("  bad\0\0token\nhere  ", 20);
  for (const auto& c : cases) {
    Error err = statusError(response(c.status, c.body, c.token));
    EXPECT_TRUE(is(err, errTokenRejected)) << c.body;
    const auto* a = as<authError>(err);
    // An empty expected reason means the body cleans down to nothing, so the error is the fixed
    // errTokenRejected with the status appended.
    if (c.wantReason.empty()) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(err.message(),
                errTokenRejected.message() + " (status " + std::to_string(c.status) + ")");
      continue;
    }
    ASSERT_NE(a, nullptr) << c.body;
    EXPECT_EQ(a->Status, c.status);
    EXPECT_EQ(a->Reason, c.wantReason);
    EXPECT_EQ(err.message(), "signaling server rejected the token (HTTP " +
                                 std::to_string(c.status) + "): " + c.wantReason);
  }
}

TEST(StatusError, OnlyTheFirst4096BytesAreReadAndACutTokenIsHiddenToo) {
  const std::string token = "abcdefghijkl";
  // The 4090 spaces leave only "abcdef" of the 12-byte token inside the first 4096 bytes, and that
  // cut prefix must still be redacted.
  std::string body = std::string(4090, ' ') + token + " trailing";
  Error err = statusError(response(401, body, token));
  auto a = as<authError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Reason, "[redacted]");
  EXPECT_EQ(a->Reason.find("abcdef"), std::string::npos);
}

TEST(TruncateReason, CutsAtCharacterBoundaries) {
  // 197 bytes plus the 3-byte UTF-8 ellipsis make the 200-byte limit.
  EXPECT_EQ(truncateReason(std::string(250, 'a')), std::string(197, 'a') + "…");
  EXPECT_EQ(truncateReason(std::string(200, 'a')), std::string(200, 'a'));
  // "é" is two bytes: byte 197 would fall inside the last one.
  std::string s = std::string(196, 'a') + "éé" + std::string(10, 'b');
  // Byte 197 falls inside the first "é", so the whole character is cut and the reason ends after
  // the 196 a's.
  EXPECT_EQ(truncateReason(s), std::string(196, 'a') + "…");
  // The cut keeps 196 a's and one space, and that trailing space is trimmed before the ellipsis is
  // added.
  EXPECT_EQ(truncateReason(std::string(196, 'a') + "  " + std::string(10, 'b')),
            std::string(196, 'a') + "…");
  EXPECT_LE(truncateReason(std::string(300, 'a')).size(), 200u);
}

TEST(SignalingRetryDelay, TokenRefusalsWaitLongAndRetryAfterIsAFloor) {
  Error refused = statusError(response(401, ""));
  Error withReason = statusError(response(403, "no"));
  // The delay is random, so 50 rounds probe the 15–30 s range for bare refusals, refusals with
  // reasons and wrapped refusals.
  for (int i = 0; i < 50; ++i) {
    for (const Error& e : {refused, withReason, errorf("wrapped: {}", refused)}) {
      Duration d = signalingRetryDelay(e, 1ms);
      EXPECT_GE(d, 15s);
      EXPECT_LT(d, 30s);
    }
  }
  Error busy = errorf("x: {}", statusError(response(500, "", "", "30")));
  // Retry-After 30 s raises a 2 s base delay, while a larger 45 s base wins over it.
  EXPECT_EQ(signalingRetryDelay(busy, 2s), 30s);
  EXPECT_EQ(signalingRetryDelay(busy, 45s), 45s);
  EXPECT_EQ(signalingRetryDelay(newError("connection refused"), 3s), 3s);
}

}  // namespace
}  // namespace quillon
