// rtcpeer's own logic: its command line, its signals, and the check of the
// byte pattern it sends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "tools/rtcpeer/mailbox.h"
#include "tools/rtcpeer/options.h"
#include "tools/rtcpeer/traffic.h"

namespace quillon::rtcpeer {
namespace {

TEST(RtcpeerOptionsTest, AcceptsOneTrafficModeAndRefusesBadCombinations) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {{"-i", "a", "-p", "b", "-echo"}, nullptr},
      {{"-i", "a", "-p", "b", "-offer", "-bytes", "1000", "-msg", "65536"}, nullptr},
      {{"-p", "b", "-echo"}, "-i and -p are required"},
      {{"-i", "a", "-p", "a", "-echo"}, "-i and -p must differ"},
      {{"-i", "a", "-p", "b", "-sink"}, nullptr},
      {{"-i", "a", "-p", "b", "-offer", "-bytes", "5", "-oneway"}, nullptr},
      {{"-i", "a", "-p", "b"}, "give exactly one of -echo, -sink and -bytes"},
      {{"-i", "a", "-p", "b", "-echo", "-bytes", "5"},
       "give exactly one of -echo, -sink and -bytes"},
      {{"-i", "a", "-p", "b", "-sink", "-echo"}, "give exactly one of -echo, -sink and -bytes"},
      {{"-i", "a", "-p", "b", "-sink", "-oneway"}, "-oneway goes with -bytes"},
      {{"-i", "a", "-p", "b", "-bytes", "-5"}, "-bytes must not be negative"},
      {{"-i", "a", "-p", "b", "-bytes", "5", "-msg", "65537"}, "-msg must be between 1 and 65536"},
      {{"-i", "a", "-p", "b", "-echo", "-timeout", "0"}, "-timeout must be at least 1"},
      {{"-i", "a", "-p", "b", "-echo", "extra"}, "unexpected argument \"extra\""},
  };
  // Accepted cases must return Ok; refused ones must return Error and print the expected phrase.
  for (const auto& c : cases) {
    Options o;
    std::ostringstream err;
    auto r = parseOptions(c.args, err, &o);
    if (!c.problem) {
      EXPECT_EQ(r, FlagSet::Result::Ok) << err.str();
      continue;
    }
    EXPECT_EQ(r, FlagSet::Result::Error) << c.problem;
    // The phrase is matched as a substring, so "give exactly one of -echo, -sink and -bytes" also
    // matches the longer printed text that ends in "N (N > 0)".
    EXPECT_NE(err.str().find(c.problem), std::string::npos) << err.str();
  }
  Options o;
  std::ostringstream err;
  ASSERT_EQ(parseOptions({"-i", "a", "-p", "b", "-echo", "-stun", "stun:127.0.0.1:3478, stun:x"},
                         err, &o),
            FlagSet::Result::Ok);
  // The -stun list is split on commas and the space after the comma is dropped.
  EXPECT_EQ(o.stun, (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:x"}));
  // Defaults when no flag sets them: label "rtcpeer" and 16384-byte messages.
  EXPECT_EQ(o.label, "rtcpeer");
  EXPECT_EQ(o.messageSize, 16384);
}

TEST(RtcpeerSignalTest, RoundTripsAndRefusesMalformedSignals) {
  PeerSignal s;
  s.type = "offer";
  s.sdp = rtc::SessionDescriptionInit{rtc::SdpType::Offer, "v=0\r\n"};
  s.candidates = {
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, "uf"},
      {"candidate:2 1 udp 1 10.0.0.2 5000 typ host", std::nullopt, std::nullopt, std::nullopt}};
  s.from = "a";
  s.to = "b";
  PeerSignal back;
  // decodePeerSignal returns an Error, which is false on success, so this asserts the encoded text
  // decodes.
  ASSERT_FALSE(decodePeerSignal(encodePeerSignal(s), &back));
  EXPECT_EQ(back.type, "offer");
  EXPECT_EQ(back.from, "a");
  EXPECT_EQ(back.to, "b");
  ASSERT_TRUE(back.sdp);
  EXPECT_EQ(back.sdp->sdp, "v=0\r\n");
  ASSERT_EQ(back.candidates.size(), 2u);
  EXPECT_EQ(back.candidates[0].sdpMid, "0");
  EXPECT_EQ(back.candidates[0].usernameFragment, "uf");
  // An unset optional field goes out as JSON null and comes back unset.
  EXPECT_FALSE(back.candidates[1].sdpMLineIndex);

  // In order: not JSON at all, not an object, an unknown SDP type, a description without its text,
  // a candidate without its "candidate" string, and an index that is a string.
  for (const char* bad : {"", "[]", "{\"sdp\":{\"type\":\"bogus\",\"sdp\":\"\"}}",
                          "{\"sdp\":{\"type\":\"offer\"}}", "{\"candidates\":[{}]}",
                          "{\"candidates\":[{\"candidate\":\"c\",\"sdpMLineIndex\":\"x\"}]}"}) {
    PeerSignal out;
    // A true Error means the text was refused.
    EXPECT_TRUE(decodePeerSignal(bad, &out)) << bad;
  }
}

// A stream that hands every written message back to the reader, changing
// the byte at `corruptAt` (counted over the whole stream) when it is set.
class EchoStream final : public rtc::MessageStream {
 public:
  // With no corruptAt every message comes back unchanged.
  explicit EchoStream(std::optional<uint64_t> corruptAt = std::nullopt) : corruptAt_(corruptAt) {}

  // Blocks until a message is queued or the stream is closed. Messages written before close are
  // still delivered, and only an empty queue after close gives EOF. Each message is copied whole,
  // so buf must be at least as large as the largest written message.
  rtc::ReadResult read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return {0, rtc::errEOF};
    auto m = std::move(queue_.front());
    queue_.pop_front();
    std::copy(m.begin(), m.end(), buf.begin());
    return {m.size(), {}};
  }
  Error write(rtc::Bytes data) override {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> m(data.begin(), data.end());
    // Example: with corruptAt 4096 and 4096-byte messages, the first message covers offsets 0 to
    // 4095 and is left alone. The second covers 4096 to 8191, so its byte 0 gets its low bit
    // flipped.
    if (corruptAt_ && *corruptAt_ >= offset_ && *corruptAt_ < offset_ + m.size()) {
      m[*corruptAt_ - offset_] ^= 0x01;
    }
    // The offset advances only after the check, so it always holds the stream position of this
    // message's first byte.
    offset_ += m.size();
    queue_.push_back(std::move(m));
    cv_.notify_all();
    return {};
  }
  void setReadDeadline(std::optional<SteadyTime>) override {}
  void setWriteDeadline(std::optional<SteadyTime>) override {}
  // The reader sees the end once it has read everything written.
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<uint64_t> corruptAt_;
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  // Whole messages in write order; read returns one per call.
  std::deque<std::vector<uint8_t>> queue_;
  uint64_t offset_ = 0;
};

TEST(RtcpeerTrafficTest, ChecksEveryByteOfTheEcho) {
  constexpr uint64_t kBytes = 100000;
  auto deadline = SteadyClock::now() + 10s;
  {
    EchoStream echo;
    SendResult r;
    // With no corruption all 100000 bytes are sent and their echo matches.
    ASSERT_FALSE(sendAndCheck(echo, kBytes, 4096, deadline, &r));
    EXPECT_EQ(r.bytes, kBytes);
  }
  // The first byte, the last byte of the first 4096-byte message, the first byte of the second,
  // and the very last byte. 100000 is 24 × 4096 + 1696, so that last byte lies in a short final
  // message.
  for (uint64_t at : std::vector<uint64_t>{0, 4095, 4096, kBytes - 1}) {
    EchoStream echo(at);
    SendResult r;
    Error err = sendAndCheck(echo, kBytes, 4096, deadline, &r);
    ASSERT_TRUE(err) << at;
    // The error names the offset counted over the whole transfer, not within the message.
    EXPECT_NE(err.message().find("byte " + std::to_string(at) + " came back changed"),
              std::string::npos)
        << err.message();
  }
  // The pattern does not repeat with the message size, so a message sent
  // twice in place of the next is seen as well.
  std::vector<uint8_t> first, second;
  // patternByte is indexed by absolute offset, so message two is built from offsets 4096 to 8191.
  for (uint64_t k = 0; k < 4096; ++k) {
    first.push_back(patternByte(k));
    second.push_back(patternByte(4096 + k));
  }
  EXPECT_NE(first, second);
}

TEST(RtcpeerTrafficTest, OneWayPatternIsCheckedByTheReceiver) {
  constexpr uint64_t kBytes = 100000;
  auto deadline = SteadyClock::now() + 10s;
  // One pass without corruption, then one each at the first byte, in the middle of the second
  // message, and at the last byte.
  for (std::optional<uint64_t> corrupt : {std::optional<uint64_t>{}, {0}, {5000}, {kBytes - 1}}) {
    EchoStream link(corrupt);
    SendResult sent, received;
    ASSERT_FALSE(sendOneWay(link, kBytes, 4096, deadline, &sent));
    EXPECT_EQ(sent.bytes, kBytes);
    // Every message is already queued, so closing first lets the receiver drain them all and then
    // see EOF as the sender's close.
    link.close();
    Error err = receiveAndCheck(link, deadline, &received);
    if (!corrupt) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(received.bytes, kBytes);
      continue;
    }
    ASSERT_TRUE(err) << *corrupt;
    EXPECT_NE(err.message().find("byte " + std::to_string(*corrupt) + " arrived changed"),
              std::string::npos)
        << err.message();
  }
}

}  // namespace
}  // namespace quillon::rtcpeer
