/*
 * Splits the status channel's byte stream into text lines and answers the heartbeat lines.
 * readStatusLines buffers partial messages and hands each complete line to a callback.
 * handleStatusLine is the session's work for one such line: it replies to pings and turns pongs
 * into round-trip samples, using the heartbeatState that nextPing fills. A numbered ping is
 * matched to its pong by sequence number under hb.mu.
 */
#include "core/session/status_lines.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/session/session.h"
#include "rtc/sctp/sctp_settings.h"

namespace quillon {
namespace {

std::string_view dropCR(std::string_view line) {
  // Only one trailing CR is removed, so "a\r\r\n" yields "a\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The length of the white-space character at the start of s, or 0.
size_t spaceAt(std::string_view s) {
  char32_t r;
  size_t n = decodeUtf8(s, &r);
  // A byte that does not decode (length 0) counts as non-space, so it stays inside a field.
  return n && isUnicodeSpace(r) ? n : 0;
}

// Up to two leading fields of the line, split at white space; the count found.
size_t leadingFields(std::string_view line, std::string_view (&out)[2]) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size() && count < 2) {
    while (size_t n = spaceAt(line.substr(i))) i += n;
    size_t from = i;
    while (i < line.size() && !spaceAt(line.substr(i))) i++;
    if (i > from) out[count++] = line.substr(from, i - from);
  }
  return count;
}

}  // namespace

void readStatusLines(rtc::MessageStream& st, const std::function<bool(std::string_view)>& onLine) {
  std::vector<uint8_t> msg(rtc::kSctpMaxMessageSize);
  std::string pending;
  for (;;) {
    rtc::ReadResult r = st.read(msg);
    if (r.err) break;
    pending.append(reinterpret_cast<const char*>(msg.data()), r.n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line may take up to kMaxStatusLine bytes with its newline. A longer one ends the read
      // without a call.
      if (nl + 1 - start > kMaxStatusLine) return;
      if (!onLine(dropCR(std::string_view(pending).substr(start, nl - start)))) return;
    }
    // The unterminated tail is kept and carried into the next message.
    pending.erase(0, start);
    // Example: 65536 buffered bytes with no newline would make a line of at least 65537 bytes, so
    // reading stops here rather than letting pending grow.
    if (pending.size() >= kMaxStatusLine) return;  // no room left for its end of line
  }
  if (!pending.empty()) onLine(dropCR(pending));
}

std::string session::nextPing() {
  std::lock_guard lk(hb.mu);
  uint64_t n = ++hb.seq;
  // Sequence numbers only grow, so begin() is the oldest ping. A pong for an evicted ping later
  // yields no sample.
  if (hb.sent.size() >= heartbeatState::kMaxOutstanding) hb.sent.erase(hb.sent.begin());
  hb.sent[n] = SteadyClock::now();
  return fmt::format("ping {}\n", n);
}

std::string session::handleStatusLine(std::string_view line) {
  // Any line, even one ignored below, counts as a sign of life.
  noteRx(0);
  std::string_view fields[2];
  size_t count = leadingFields(line, fields);
  // Both keywords have four letters, so fields of any other length are dropped without comparing.
  if (count == 0 || fields[0].size() != 4) return {};

  if (fields[0] == "ping") {
    if (count == 2) return "pong " + std::string(fields[1]) + "\n";
    // A bare ping gets a bare pong only in host mode.
    return cfg->Mode == "host" ? "pong\n" : "";
  }
  if (fields[0] != "pong") return {};

  SteadyTime now = SteadyClock::now();
  std::optional<SteadyTime> sentAt;
  if (count == 1) {
    std::lock_guard lk(hb.mu);
    sentAt = std::exchange(hb.lastPing, std::nullopt);
  } else {
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), n);
    // The number must take the whole field, so "12x" or "-3" yields nothing.
    if (ec != std::errc() || ptr != fields[1].data() + fields[1].size()) return {};
    std::lock_guard lk(hb.mu);
    if (auto it = hb.sent.find(n); it != hb.sent.end()) {
      sentAt = it->second;
      hb.sent.erase(it);
    }
  }
  // A pong whose ping was never sent, was already answered or was evicted finds no send time and
  // adds no sample.
  if (sentAt) rtt.add(now - *sentAt);
  return {};
}

}  // namespace quillon
