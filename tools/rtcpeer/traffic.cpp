#include "tools/rtcpeer/traffic.h"

#include <thread>
#include <vector>

namespace quillon::rtcpeer {

namespace {
constexpr size_t kReadBuffer = 1 << 18;
}

uint8_t patternByte(uint64_t i) {
  return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56);
}

Error echoMessages(rtc::MessageStream& s, SteadyTime deadline, uint64_t* echoed) {
  s.setReadDeadline(deadline);
  s.setWriteDeadline(deadline);
  std::vector<uint8_t> buf(kReadBuffer);
  *echoed = 0;
  while (true) {
    auto r = s.read(buf);
    if (is(r.err, rtc::errEOF)) return {};
    if (r.err) return errorf("echo: read: {}", r.err);
    if (auto err = s.write(rtc::Bytes(buf.data(), r.n))) return errorf("echo: write: {}", err);
    *echoed += r.n;
  }
}

namespace {

// Reads until `bytes` bytes came back, comparing each with the pattern.
Error checkEcho(rtc::MessageStream& s, uint64_t bytes) {
  std::vector<uint8_t> buf(kReadBuffer);
  uint64_t got = 0;
  while (got < bytes) {
    auto r = s.read(buf);
    if (r.err) return errorf("read after {} of {} bytes: {}", got, bytes, r.err);
    if (r.n > bytes - got) return errorf("{} bytes came back where {} were sent", got + r.n, bytes);
    for (size_t k = 0; k < r.n; ++k, ++got) {
      if (buf[k] != patternByte(got)) return errorf("byte {} came back changed", got);
    }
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
  std::thread reader([&] { readErr = checkEcho(s, bytes); });
  Error writeErr;
  std::vector<uint8_t> msg(messageSize);
  for (uint64_t sent = 0; sent < bytes && !writeErr;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(messageSize, bytes - sent));
    for (size_t k = 0; k < n; ++k) msg[k] = patternByte(sent + k);
    if (auto err = s.write(rtc::Bytes(msg.data(), n))) {
      writeErr = errorf("write after {} bytes: {}", sent, err);
      // Wake the reader: nothing more will come back.
      s.setReadDeadline(SteadyClock::now());
    }
    sent += n;
  }
  reader.join();
  if (writeErr) return writeErr;
  if (readErr) return readErr;
  out->bytes = bytes;
  out->elapsed = SteadyClock::now() - start;
  return {};
}

}  // namespace quillon::rtcpeer
