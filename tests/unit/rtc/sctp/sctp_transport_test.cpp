/*
 * Tests SCTP transports sitting on a connected DtlsLink. An Endpoint records each message, stream
 * reset and state change that its transport reports, under its own mutex, and signals a condition
 * variable. Tests wait on that condition with a predicate and then read the records while holding
 * the lock. connect() must run first in each test, because it creates the link and starts both
 * transports.
 */
#include "rtc/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "rtc/sctp/abort_cause.h"
#include "tests/unit/rtc/sctp/dtls_link.h"

namespace quillon::rtc {
namespace {

using namespace std::chrono_literals;

// One SCTP endpoint that records what arrives; it can refuse messages to
// play a reader that has stopped reading.
struct Endpoint {
  // Stays null until attach is called.
  std::shared_ptr<SctpTransport> t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SctpMessage> got;
  std::vector<uint16_t> resets;
  std::vector<SctpState> states;
  Error lastError;
  bool refuse = false;

  void attach(PacketTransport& lower, SctpSettings s = {}) {
    SctpTransport::Handler h;
    h.onMessage = [this](SctpMessage& m) {
      std::lock_guard lk(mu);
      // Returning false reports the message as not taken. The stalled-receiver test expects every
      // refused message to arrive once refusal ends and resume() is called.
      if (refuse) return false;
      got.push_back(std::move(m));
      cv.notify_all();
      return true;
    };
    h.onStreamReset = [this](uint16_t sid) {
      std::lock_guard lk(mu);
      resets.push_back(sid);
      cv.notify_all();
    };
    h.onState = [this](SctpState st, Error e) {
      std::lock_guard lk(mu);
      states.push_back(st);
      // Only a non-empty error replaces lastError, so a later clean state change keeps the earlier
      // error.
      if (e) lastError = e;
      cv.notify_all();
    };
    t = SctpTransport::create(lower, s, h);
  }
  template <class P>
  bool waitFor(P pred, std::chrono::seconds d = 20s) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it may read got, resets and states directly.
    return cv.wait_for(lk, d, pred);
  }
  bool waitState(SctpState s) {
    // Searches the whole state history, so a state reached before the wait began still counts.
    return waitFor([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

Bytes bytesOf(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string text(const SctpMessage& m) {
  return std::string(m.data.begin(), m.data.end());
}

class SctpTest : public ::testing::Test {
 protected:
  void connect(testing::PipeOptions opt = {}) {
    link = std::make_unique<DtlsLink>(opt);
    a.attach(*link->a);
    b.attach(*link->b);
    ASSERT_FALSE(a.t->start());
    ASSERT_FALSE(b.t->start());
    // Each endpoint waits on its own record of states, because the two sides can reach Connected
    // at different times.
    ASSERT_TRUE(a.waitState(SctpState::Connected));
    ASSERT_TRUE(b.waitState(SctpState::Connected));
  }
  void TearDown() override {
    // The transports go before the DTLS link they sit on.
    a.t.reset();
    b.t.reset();
  }
  // Callbacks may still append to b's records after a wait returns, so tests hold this lock while
  // reading them.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(b.mu); }

  std::unique_ptr<DtlsLink> link;
  Endpoint a, b;
};

struct OrderCase {
  const char* name;
  testing::PipeOptions pipe;
};

class SctpOrderTest : public SctpTest, public ::testing::WithParamInterface<OrderCase> {};

// Reliable ordered streams keep every message and its order on each stream,
// whatever the link does underneath.
TEST_P(SctpOrderTest, ReliableStreamsDeliverEveryMessageInOrder) {
  connect(GetParam().pipe);
  // 300 messages on each of 3 streams make 900. Message i on stream sid is "sid:i" followed by i ×
  // 7 padding bytes, up to 2093 bytes for i = 299.
  constexpr int kPerStream = 300;
  for (int i = 0; i < kPerStream; ++i) {
    for (uint16_t sid : {1, 3, 5}) {
      std::string msg = std::to_string(sid) + ":" + std::to_string(i) + std::string(i * 7, 'p');
      ASSERT_FALSE(a.t->send(sid, kPpidBinary, bytesOf(msg), {}));
    }
  }
  ASSERT_TRUE(b.waitFor([&] { return b.got.size() >= 3 * kPerStream; }, 60s));
  std::map<uint16_t, int> next;
  auto lk = lock();
  for (const SctpMessage& m : b.got) {
    // Keeps a separate counter per stream, so only the order within each stream is checked, never
    // the interleaving between streams.
    int i = next[m.stream]++;
    EXPECT_EQ(text(m),
              std::to_string(m.stream) + ":" + std::to_string(i) + std::string(i * 7, 'p'));
    EXPECT_EQ(m.ppid, kPpidBinary);
  }
}

// Runs the order test on a clean pipe and on one that drops 5% and reorders 10% of packets with
// seed 9. Each instance is named after the case.
INSTANTIATE_TEST_SUITE_P(Links, SctpOrderTest,
                         ::testing::Values(OrderCase{"Clean", {}},
                                           OrderCase{"LossyReordering",
                                                     {.loss = 0.05, .reorder = 0.1, .seed = 9}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SctpTest, CarriesPayloadIdsAndLargeMessagesBothWays) {
  connect();
  // A quarter of the largest message size, sent unordered, on the same stream as the short text.
  std::string big(kSctpMaxMessageSize / 4, 'b');
  ASSERT_FALSE(b.t->send(2, kPpidString, bytesOf("text"), {}));
  ASSERT_FALSE(b.t->send(2, kPpidBinary, bytesOf(big), {.unordered = true}));
  ASSERT_TRUE(a.waitFor([&] { return a.got.size() == 2; }));
  EXPECT_EQ(a.got[0].ppid, kPpidString);
  EXPECT_EQ(text(a.got[0]), "text");
  EXPECT_EQ(a.got[1].ppid, kPpidBinary);
  EXPECT_EQ(text(a.got[1]), big);
  // Larger than the peer takes (64 KiB unless its description says more).
  Error err = a.t->send(1, kPpidBinary, bytesOf(std::string(65537, 'x')), {});
  EXPECT_TRUE(err);
}

// Messages that may be given up never hold back the ones behind them.
TEST_F(SctpTest, PartiallyReliableMessagesAreAbandonedNotStalled) {
  connect({.loss = 0.1, .seed = 4});
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    SctpSendOptions opt{.unordered = true};
    // Odd messages allow no retransmission and even ones a packet lifetime of 1, so every one of
    // the 200 can be abandoned.
    if (i % 2) {
      opt.maxRetransmits = 0;
    } else {
      opt.maxPacketLifeTime = 1;
    }
    ASSERT_FALSE(a.t->send(7, kPpidBinary, bytesOf(std::to_string(i)), opt));
  }
  // A reliable marker after them must arrive although some of them never will.
  ASSERT_FALSE(a.t->send(9, kPpidString, bytesOf("end"), {}));
  ASSERT_TRUE(b.waitFor(
      [&] {
        return std::any_of(b.got.begin(), b.got.end(), [](auto& m) { return m.stream == 9; });
      },
      60s));
  // Gives stragglers on stream 7 time to arrive before counting them.
  std::this_thread::sleep_for(200ms);
  auto lk = lock();
  size_t partial = std::count_if(b.got.begin(), b.got.end(), [](auto& m) { return m.stream == 7; });
  EXPECT_GT(partial, 0u);
  // With 10% loss, some messages must arrive and some must not.
  EXPECT_LT(partial, size_t(kCount));
}

TEST_F(SctpTest, StreamResetReachesThePeerAfterQueuedData) {
  connect();
  ASSERT_FALSE(a.t->send(4, kPpidBinary, bytesOf("last words"), {}));
  // The reset is issued after the send, and the peer must see the data before the reset, and the
  // reset only once.
  a.t->resetStream(4);
  ASSERT_TRUE(b.waitFor([&] { return !b.resets.empty(); }));
  auto lk = lock();
  EXPECT_EQ(b.resets, std::vector<uint16_t>{4});
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(text(b.got[0]), "last words");
}

TEST_F(SctpTest, AbortIsReportedToThePeerAsUserInitiated) {
  connect();
  a.t->abort();
  ASSERT_TRUE(b.waitState(SctpState::Failed));
  EXPECT_NE(b.t->error().message().find("User Initiated Abort"), std::string::npos)
      << b.t->error().message();
  // A transport that failed from an abort refuses further sends.
  EXPECT_TRUE(b.t->send(1, kPpidBinary, bytesOf("x"), {}));
}

TEST_F(SctpTest, GracefulCloseEndsBothSides) {
  connect();
  a.t->close();
  // close() leaves the local side Closed as soon as it returns, while the peer reaches Closed
  // later.
  EXPECT_EQ(a.t->state(), SctpState::Closed);
  EXPECT_TRUE(b.waitState(SctpState::Closed));
}

// A receiver that stops taking messages holds back the sender: usrsctp's
// buffers fill, then the sender's own queue grows, and nothing is lost.
TEST_F(SctpTest, StalledReceiverHoldsBackTheSenderWithoutLoss) {
  connect();
  {
    std::lock_guard lk(b.mu);
    b.refuse = true;
  }
  std::string chunk(16384, 'c');
  size_t sent = 0;
  // Sends 16 KiB chunks until the transport starts to queue, at most 1000 of them (16 MiB); sent
  // counts the chunks that must all arrive later.
  for (int i = 0; i < 1000 && a.t->bufferedAmount(1) == 0; ++i) {
    ASSERT_FALSE(a.t->send(1, kPpidBinary, bytesOf(chunk), {}));
    sent++;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(a.t->bufferedAmount(1), 0u) << "the sender never had to queue";
  {
    std::lock_guard lk(b.mu);
    b.refuse = false;
  }
  // Nothing is delivered again until resume() runs after refusal ends.
  b.t->resume();
  ASSERT_TRUE(b.waitFor([&] { return b.got.size() == sent; }, 60s));
  // Once everything has arrived, the sender's queue must be empty.
  EXPECT_EQ(a.t->bufferedAmount(1), 0u);
}

TEST(AbortCauseTest, NamesTheCausesOfAnAbortChunk) {
  struct Case {
    std::vector<uint8_t> chunk;
    std::string want;
  };
  const Case cases[] = {
      // User-initiated abort with an upper-layer reason.
      {{6, 0, 0, 14, 0, 12, 0, 10, 'b', 'y', 'e', '!', 0, 0}, "User Initiated Abort: bye!"},
      {{6, 0, 0, 8, 0, 12, 0, 4}, "User Initiated Abort"},
      // Two causes, the second unknown.
      {{6, 0, 0, 16, 0, 13, 0, 5, 'x', 0, 0, 0, 0x01, 0x2c, 0, 4},
       "Protocol Violation: x; cause 300"},
      {{6, 0, 0, 4}, "no cause"},
      // A cause that claims more bytes than the chunk holds is not read.
      {{6, 0, 0, 8, 0, 12, 0, 40}, "no cause"},
      {{}, "no cause"},
  };
  // Each chunk is given as raw bytes with the text that describeAbortChunk must produce for it;
  // malformed or empty input must give "no cause" rather than a partial reading.
  for (const Case& c : cases) EXPECT_EQ(describeAbortChunk(Bytes(c.chunk)), c.want);
}

}  // namespace
}  // namespace quillon::rtc
