/*
 * Moves data over an open message stream in three test modes: echoing everything back, sending a
 * byte pattern and checking the echo, or sending the pattern one way for a receiver that checks
 * it. Each pattern byte depends only on its offset, so sender and checker agree without sharing
 * state, however the stream splits the data into reads. sendAndCheck writes on the calling thread
 * while a second thread reads and checks the echo, and a failed write wakes that reader by moving
 * its read deadline to now. Each public function sets its own stream deadlines before any I/O.
 */
#include "tools/rtcpeer/traffic.h"

#include <optional>
#include <thread>
#include <vector>

namespace quillon::rtcpeer {

namespace {
// One read returns at most this many bytes.
constexpr size_t kReadBuffer = 1 << 18;
}

uint8_t patternByte(uint64_t i) {
  // The 64-bit product wraps, and only its top eight bits are kept, so the byte is fixed by i
  // alone.
  return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56);
}

Error echoMessages(rtc::MessageStream& s, SteadyTime deadline, uint64_t* echoed) {
  // The deadlines cover the whole session, not each message.
  s.setReadDeadline(deadline);
  s.setWriteDeadline(deadline);
  std::vector<uint8_t> buf(kReadBuffer);
  *echoed = 0;
  while (true) {
    auto r = s.read(buf);
    // The peer closing the channel is the normal end, so EOF returns success with the count so
    // far.
    if (is(r.err, rtc::errEOF)) return {};
    if (r.err) return errorf("echo: read: {}", r.err);
    // Each read goes back as one message of the same length.
    if (auto err = s.write(rtc::Bytes(buf.data(), r.n))) return errorf("echo: write: {}", err);
    *echoed += r.n;
  }
}

namespace {

// Compares what was read with the pattern from offset `at` on.
Error checkPattern(rtc::Bytes got, uint64_t at, const char* what) {
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k] != patternByte(at + k)) return errorf("byte {} {} changed", at + k, what);
  }
  return {};
}

// Reads until `bytes` bytes came back, comparing each with the pattern.
Error checkEcho(rtc::MessageStream& s, uint64_t bytes) {
  std::vector<uint8_t> buf(kReadBuffer);
  uint64_t got = 0;
  while (got < bytes) {
    auto r = s.read(buf);
    if (r.err) return errorf("read after {} of {} bytes: {}", got, bytes, r.err);
    // More bytes than were sent means the echo is wrong, e.g. 1000 sent, 900 checked and a
    // 200-byte read reports 1100 where 1000 were sent.
    if (r.n > bytes - got) return errorf("{} bytes came back where {} were sent", got + r.n, bytes);
    // Checking from offset `got` keeps the pattern continuous across reads.
    if (auto err = checkPattern(rtc::Bytes(buf.data(), r.n), got, "came back")) return err;
    got += r.n;
  }
  return {};
}

// Writes the pattern; on failure the reader, if any, is woken.
Error writePattern(rtc::MessageStream& s, uint64_t bytes, size_t messageSize) {
  std::vector<uint8_t> msg(messageSize);
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(messageSize, bytes - sent));
    // The running offset fills each message, e.g. 2500 bytes in 1000-byte messages gives messages
    // at offsets 0, 1000 and 2000, the last one 500 bytes long.
    for (size_t k = 0; k < n; ++k) msg[k] = patternByte(sent + k);
    if (auto err = s.write(rtc::Bytes(msg.data(), n))) {
      // Without this the reader in sendAndCheck would wait until the session deadline for bytes
      // that will never be sent.
      s.setReadDeadline(SteadyClock::now());
      return errorf("write after {} bytes: {}", sent, err);
    }
    sent += n;
  }
  return {};
}

}  // namespace

Error sendAndCheck(rtc::MessageStream& s, uint64_t bytes, size_t messageSize, SteadyTime deadline,
                   SendResult* out) {
  s.setReadDeadline(deadline);
  s.setWriteDeadline(deadline);
  auto start = SteadyClock::now();
  Error readErr;
  // The reader starts before the first write so the echo drains while sending; it captures locals
  // by reference and is joined before they go out of scope.
  std::thread reader([&] { readErr = checkEcho(s, bytes); });
  Error writeErr = writePattern(s, bytes, messageSize);
  reader.join();
  // A write error is reported first, since it also ends the reader early.
  if (writeErr) return writeErr;
  if (readErr) return readErr;
  out->bytes = bytes;
  out->elapsed = SteadyClock::now() - start;
  return {};
}

Error sendOneWay(rtc::MessageStream& s, uint64_t bytes, size_t messageSize, SteadyTime deadline,
                 SendResult* out) {
  s.setWriteDeadline(deadline);
  auto start = SteadyClock::now();
  if (auto err = writePattern(s, bytes, messageSize)) return err;
  out->bytes = bytes;
  out->elapsed = SteadyClock::now() - start;
  return {};
}

Error receiveAndCheck(rtc::MessageStream& s, SteadyTime deadline, SendResult* out) {
  s.setReadDeadline(deadline);
  std::vector<uint8_t> buf(kReadBuffer);
  uint64_t got = 0;
  std::optional<SteadyTime> first;
  while (true) {
    auto r = s.read(buf);
    if (is(r.err, rtc::errEOF)) break;
    if (r.err) return errorf("read after {} bytes: {}", got, r.err);
    // Timing starts at the first arrival, so waiting for the sender to begin is not counted; with
    // nothing received elapsed stays zero.
    if (!first) first = SteadyClock::now();
    if (auto err = checkPattern(rtc::Bytes(buf.data(), r.n), got, "arrived")) return err;
    got += r.n;
  }
  out->bytes = got;
  out->elapsed = first ? SteadyClock::now() - *first : Duration{};
  return {};
}

}  // namespace quillon::rtcpeer
