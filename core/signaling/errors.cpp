/*
 * Builds error values from unexpected signaling answers and picks retry delays. statusError sorts
 * a response into one of three errors: an authError carrying a cleaned reason from the body, a
 * plain errTokenRejected wrap, or a signalingStatusError with the parsed Retry-After.
 * signalingRetryDelay later reads these back through is and as. The reason text passes through
 * token redaction, then cleanReason, then truncateReason.
 */
#include "core/signaling/errors.h"

#include <algorithm>
#include <charconv>

#include "base/random.h"
#include "base/text.h"

namespace quillon {

const Error errTokenRejected = newError(
    "signaling server rejected the token (HTTP 401/403): check the -token / App.Token setting");

namespace {

constexpr size_t kReasonReadLimit = 4096;
constexpr Duration kMaxRetryAfter = 60s;
constexpr char32_t kReplacement = 0xFFFD;

void appendRune(std::string& out, char32_t r) {
  // Encodes r as UTF-8 in one to four bytes. cleanReason passes it only decoded characters or
  // U+FFFD.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSeparator(char32_t r) {
  // Treats C0 and C1 controls, DEL, the listed zero-width and direction-format ranges, U+FEFF and
  // every Unicode space as separators.
  return r < 32 || (r >= 127 && r <= 159) || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF ||
         isUnicodeSpace(r);
}

// Runs of separators become one blank; none at either end.
std::string cleanReason(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    // An undecodable byte counts as U+FFFD and is passed over alone.
    char32_t r = kReplacement;
    n = decodeUtf8(s.substr(i), &r);
    if (n == 0) {
      r = kReplacement;
      n = 1;
    }
    if (isSeparator(r)) {
      // A gap is remembered only after some text, so leading separators vanish. Trailing ones
      // vanish because the blank is written only before the next character. Example: "\t a  b \n"
      // becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    appendRune(out, r);
  }
  return out;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // Searching resumes past the inserted text, so a replacement that contains what cannot loop.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// The longest tail of s that is a proper prefix of token.
size_t tokenPrefixAtEnd(std::string_view s, std::string_view token) {
  // Whole copies are already replaced, so only proper prefixes are tried, longest first. Example:
  // a body ending "xyabc" with token "abcdef" gives 3.
  for (size_t n = std::min(s.size(), token.size() - 1); n > 0; --n) {
    if (s.substr(s.size() - n) == token.substr(0, n)) return n;
  }
  return 0;
}

Duration parseRetryAfter(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // Only the delta-seconds form is read. A date, zero, a negative value or any trailing text gives
  // 0, meaning no hint.
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || secs <= 0) return Duration{};
  // Capped at 60 s: "120" gives 60 s and "+5" gives 5 s.
  return secs >= 60 ? kMaxRetryAfter : Duration(std::chrono::seconds(secs));
}

}  // namespace

std::string authError::message() const {
  return fmt::format("signaling server rejected the token (HTTP {}): {}", Status, Reason);
}

std::string signalingStatusError::message() const {
  return fmt::format("unexpected status {} from signaling server", Code);
}

std::string requestBearerToken(const http::Headers& requestHeaders) {
  std::string field = requestHeaders.get("Authorization");
  std::string_view v = trimSpace(field);
  // The scheme matches in any case and needs exactly one space. A field of just "Bearer " yields
  // "".
  if (v.size() <= 7 || toLower(v.substr(0, 7)) != "bearer ") return "";
  return std::string(trimSpace(v.substr(7)));
}

std::string authFailureReason(const http::Response& resp) {
  std::string body = resp.body.substr(0, kReasonReadLimit);
  if (body.empty()) return "";
  std::string token = requestBearerToken(resp.requestHeaders);
  // Tokens of five bytes or fewer are not searched for.
  if (token.size() > 5) {
    replaceAll(body, token, "[redacted]");
    // A copy of the token cut off by the read limit is not shown either.
    if (resp.body.size() > kReasonReadLimit || resp.truncated) {
      if (size_t n = tokenPrefixAtEnd(body, token)) body.replace(body.size() - n, n, "[redacted]");
    }
  }
  return truncateReason(cleanReason(body));
}

std::string truncateReason(std::string_view s, size_t limit) {
  static constexpr std::string_view ellipsis = "…";
  if (s.size() <= limit) return std::string(s);
  // Room is kept for the three-byte ellipsis, so with limit 200 at most 197 bytes of text remain.
  // Stepping back over continuation bytes keeps a character from being split.
  size_t cut = limit - ellipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string_view head = s.substr(0, cut);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + std::string(ellipsis);
}

Error statusError(const http::Response& resp) {
  if (resp.status == 401 || resp.status == 403) {
    std::string reason = authFailureReason(resp);
    if (!reason.empty()) return makeError<authError>(resp.status, std::move(reason));
    // An empty body still yields an error that is errTokenRejected by identity, with the status in
    // its text.
    return errorf("{} (status {})", errTokenRejected, resp.status);
  }
  return makeError<signalingStatusError>(resp.status,
                                         parseRetryAfter(resp.headers.get("Retry-After")));
}

Duration signalingRetryDelay(const Error& err, Duration proposed) {
  // 15 s plus a random amount below 15 s, whatever the proposal.
  if (is(err, errTokenRejected)) return 15s + Duration(randInt63n(Duration(15s).count()));
  // A zero Retry-After leaves the proposal as it is.
  if (const auto* s = as<signalingStatusError>(err)) return std::max(proposed, s->RetryAfter);
  return proposed;
}

}  // namespace quillon
