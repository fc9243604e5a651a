/*
 * Tests data channels carried over SCTP over DTLS across an in-memory pipe, optionally with
 * simulated loss. The tests cover opening and announcing channels with their parameters, messages
 * through detached MessageStreams, close and abort, deadlines, flow control under a stalled
 * reader, many channels at once, and partial reliability. Each test calls connect first. pair then
 * opens a channel on host a, waits for host b to announce it and detaches both ends into streams.
 * Results are Errors checked with is.
 */
#include "rtc/datachannel/data_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/datachannel/data_channel_host.h"
#include "tests/support/announced_channels.h"
#include "tests/unit/rtc/datachannel/stream_checks.h"
#include "tests/unit/rtc/sctp/dtls_link.h"

namespace quillon::rtc {
namespace {

using namespace std::chrono_literals;

Bytes bytesOf(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A deterministic byte pattern, so that the receiver can check every byte.
uint8_t patternAt(uint64_t i) {
  // Multiplies the stream offset by 2654435761 and keeps one byte of the product shifted right by
  // 13, so offset 0 gives 0. Each byte depends only on its position, so any received range can be
  // checked on its own.
  return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// Two hosts of data channels over DTLS over an in-memory pipe; the client
// side opens channels, the server side collects the ones announced to it.
class DataChannelTest : public ::testing::Test {
 protected:
  void connect(testing::PipeOptions opt = {}) {
    // a takes the DTLS client role and b the server role. Only b gets an onDataChannel callback,
    // which feeds announced so waitAnnounced can find channels opened from a.
    link = std::make_unique<DtlsLink>(opt);
    a = DataChannelHost::create(*link->a, DtlsRole::Client, {}, {});
    DataChannelHost::Callbacks cb;
    cb.onDataChannel = announced.callback();
    b = DataChannelHost::create(*link->b, DtlsRole::Server, {}, cb);
    ASSERT_FALSE(a->start());
    ASSERT_FALSE(b->start());
  }
  void TearDown() override {
    // Destroys both hosts before the fixture's other members are destroyed, so b goes before
    // announced, whose callback it was given.
    a.reset();
    b.reset();
  }

  // Opens a channel from a and returns both ends, detached.
  void pair(const std::string& label, DataChannelInit init, std::shared_ptr<MessageStream>* mine,
            std::shared_ptr<MessageStream>* theirs, std::shared_ptr<DataChannel>* ch = nullptr) {
    std::shared_ptr<DataChannel> local;
    // detach turns each channel into a MessageStream. ch, when given, returns the local channel so
    // a test can inspect its state and buffering.
    ASSERT_FALSE(a->createDataChannel(label, init, &local));
    std::shared_ptr<DataChannel> remote = waitAnnounced(label);
    ASSERT_TRUE(remote);
    ASSERT_FALSE(local->detach(mine));
    ASSERT_FALSE(remote->detach(theirs));
    if (ch) *ch = local;
  }
  std::shared_ptr<DataChannel> waitAnnounced(const std::string& label) {
    return announced.wait(label);
  }

  std::unique_ptr<DtlsLink> link;
  std::shared_ptr<DataChannelHost> a, b;
  AnnouncedChannels announced;
};

std::string readText(MessageStream& s) {
  std::vector<uint8_t> buf(65536);
  ReadResult r = s.read(buf);
  if (r.err) return "error: " + r.err.message();
  return std::string(buf.begin(), buf.begin() + r.n);
}

TEST_F(DataChannelTest, OpenAnnouncesLabelProtocolAndReliabilityAndUsesStreamsByRole) {
  connect();
  std::shared_ptr<DataChannel> local;
  // The remote end must see exactly these settings: unordered, 10 retransmits, no packet lifetime
  // and the protocol "tcp".
  DataChannelInit init{.ordered = false, .maxRetransmits = 10, .protocol = "tcp"};
  ASSERT_FALSE(a->createDataChannel("stream-127.0.0.1:50312", init, &local));
  std::atomic<bool> opened{false};
  local->onOpen([&] { opened = true; });
  auto remote = waitAnnounced("stream-127.0.0.1:50312");
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->init().ordered);
  EXPECT_EQ(remote->init().maxRetransmits, 10);
  EXPECT_FALSE(remote->init().maxPacketLifeTime);
  EXPECT_EQ(remote->init().protocol, "tcp");
  EXPECT_EQ(remote->id(), local->id());
  EXPECT_EQ(*local->id() % 2, 0);  // the DTLS client's streams are even
  // Polls onOpen for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !opened; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(opened);
  EXPECT_EQ(local->state(), DataChannelState::Open);
  // A handler registered on an open channel runs at once.
  bool late = false;
  remote->onOpen([&] { late = true; });
  EXPECT_TRUE(late);

  std::shared_ptr<DataChannel> fromServer;
  // A channel created by the DTLS server side gets an odd id, the opposite parity of the client's.
  ASSERT_FALSE(b->createDataChannel("status", {}, &fromServer));
  EXPECT_EQ(*fromServer->id() % 2, 1);
}

TEST_F(DataChannelTest, MessagesGoBothWaysAndAShortBufferLosesNothing) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  pair("status", {}, &x, &y);
  ASSERT_FALSE(x->write(bytesOf("ping 1\n")));
  EXPECT_EQ(readText(*y), "ping 1\n");
  ASSERT_FALSE(y->write(bytesOf("pong 1\n")));
  // An empty write is a valid message. The read into a 3-byte buffer fails with errShortBuffer
  // without consuming "pong 1\n", which the next read returns whole, followed by the empty message
  // as "".
  ASSERT_FALSE(y->write(bytesOf("")));
  uint8_t small[3];
  EXPECT_TRUE(is(x->read(small).err, errShortBuffer));
  EXPECT_EQ(readText(*x), "pong 1\n");
  EXPECT_EQ(readText(*x), "");
}

TEST_F(DataChannelTest, CloseIsSeenByThePeerAfterTheDataBeforeIt) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  std::shared_ptr<DataChannel> ch;
  pair("stream-a", {}, &x, &y, &ch);
  ASSERT_FALSE(x->write(bytesOf("bye")));
  // After close the peer still reads "bye" first and then errEOF. Further writes from either side
  // and reads on the closing side fail with errClosedPipe. The channel then reaches Closed within
  // 2 s, and both hosts stop counting it.
  x->close();
  EXPECT_EQ(readText(*y), "bye");
  std::vector<uint8_t> buf(16384);
  EXPECT_TRUE(is(y->read(buf).err, errEOF));
  EXPECT_TRUE(is(y->write(bytesOf("late")), errClosedPipe));
  EXPECT_TRUE(is(x->read(buf).err, errClosedPipe));
  EXPECT_TRUE(is(x->write(bytesOf("late")), errClosedPipe));
  for (int i = 0; i < 200 && ch->state() != DataChannelState::Closed; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ch->state(), DataChannelState::Closed);
  EXPECT_EQ(a->channelCount(), 0u);
  EXPECT_EQ(b->channelCount(), 0u);
}

TEST_F(DataChannelTest, DeadlineInThePastWakesBlockedReadAndWrite) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  pair("stream-b", {}, &x, &y);

  std::atomic<bool> readDone{false};
  Error readErr;
  // The reader blocks with nothing to read. After 100 ms it must still be blocked, and a deadline
  // already in the past must wake it with errTimeout.
  std::thread reader([&] {
    std::vector<uint8_t> buf(16384);
    readErr = y->read(buf).err;
    readDone = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(readDone);
  y->setReadDeadline(SteadyClock::now() - 1s);
  reader.join();
  EXPECT_TRUE(is(readErr, errTimeout));

  // Nobody reads y, so x's writes block once the buffers are full.
  std::atomic<bool> writeDone{false};
  Error writeErr;
  std::thread writer([&] {
    std::string chunk(16384, 'w');
    // Writes 16 KiB chunks until one fails. With no reader, a write blocks once the buffers fill,
    // and it stays blocked through the 1.5 s wait until the past write deadline ends it.
    while (!(writeErr = x->write(bytesOf(chunk)))) {
    }
    writeDone = true;
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(writeDone);
  x->setWriteDeadline(SteadyClock::now() - 1s);
  writer.join();
  EXPECT_TRUE(is(writeErr, errTimeout));
  EXPECT_EQ(errTimeout.message(), "i/o timeout");
}

// A reader that stops reading holds back the writer: what is written but not
// read stays within the buffers of the two channels, the SCTP association and
// the link, and all of it arrives once the reader goes on.
TEST_F(DataChannelTest, MemoryStaysBoundedWhileTheReaderStalls) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  std::shared_ptr<DataChannel> ch;
  pair("stream-c", {}, &x, &y, &ch);
  std::atomic<uint64_t> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(16384);
    while (!stop) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(written + i);
      // The 200 ms deadline lets the writer see stop even while it is blocked. After a failed
      // write, written stays the same, so the next round regenerates the same bytes.
      x->setWriteDeadline(SteadyClock::now() + 200ms);
      if (x->write(chunk)) continue;
      written += chunk.size();
    }
  });
  std::this_thread::sleep_for(2s);
  uint64_t plateau = written;
  std::this_thread::sleep_for(1s);
  // Window probes may let a message or two through, no more.
  EXPECT_LT(written.load() - plateau, 256u << 10) << "the writer was never held back";
  constexpr uint64_t kBound = 16 << 20;
  EXPECT_LT(plateau, kBound);
  // The channel's own buffering may exceed its high-water mark by at most one 16 KiB chunk.
  EXPECT_LE(ch->bufferedAmount(), DataChannel::kWriteHighWater + 16384);
  stop = true;

  // The 20 s read deadline bounds readPattern. Joining the writer first fixes written at the total
  // the reader must then receive.
  y->setReadDeadline(SteadyClock::now() + 20s);
  writer.join();
  EXPECT_TRUE(readPattern(*y, written));
}

TEST_F(DataChannelTest, TwoHundredChannelsAtOnce) {
  connect();
  constexpr int kChannels = 200;
  std::vector<std::shared_ptr<MessageStream>> mine(kChannels), theirs(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    pair("stream-" + std::to_string(i), {.maxRetransmits = 10}, &mine[i], &theirs[i]);
  }
  std::vector<std::thread> tasks;
  std::atomic<int> good{0};
  // Starts 400 threads: each channel gets a writer that sends 20 messages "i/k" and closes, and a
  // reader. A channel counts as good only when its reader gets the messages in order and then
  // errEOF after exactly 20.
  for (int i = 0; i < kChannels; ++i) {
    tasks.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        mine[i]->write(bytesOf(std::to_string(i) + "/" + std::to_string(k)));
      mine[i]->close();
    });
    tasks.emplace_back([&, i] {
      std::vector<uint8_t> buf(16384);
      int k = 0;
      theirs[i]->setReadDeadline(SteadyClock::now() + 30s);
      for (;;) {
        ReadResult r = theirs[i]->read(buf);
        if (r.err) {
          if (is(r.err, errEOF) && k == 20) good++;
          return;
        }
        if (std::string(buf.begin(), buf.begin() + r.n) !=
            std::to_string(i) + "/" + std::to_string(k))
          return;
        k++;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good, kChannels);
}

TEST_F(DataChannelTest, PartiallyReliableChannelLosesMessagesWithoutStalling) {
  // With 10% loss and no retransmits, some of the 300 messages are lost, but the reads must still
  // end with errEOF rather than stall. got must lie strictly between 0 and 300.
  connect({.loss = 0.1, .seed = 11});
  std::shared_ptr<MessageStream> x, y;
  pair("stream-pr", {.ordered = false, .maxRetransmits = 0}, &x, &y);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(x->write(bytesOf(std::to_string(i))));
  x->close();
  std::vector<uint8_t> buf(16384);
  int got = 0;
  y->setReadDeadline(SteadyClock::now() + 30s);
  for (;;) {
    ReadResult r = y->read(buf);
    if (r.err) {
      EXPECT_TRUE(is(r.err, errEOF)) << r.err.message();
      break;
    }
    got++;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kCount);
}

// Under loss an ordered channel delivers a gap-free prefix of what was sent:
// a fully reliable one everything, one with a retransmit limit stops with
// errMessageLost at the first message its sender gave up on.
TEST_F(DataChannelTest, OrderedChannelNeverDeliversPastALostMessage) {
  connect({.loss = 0.1, .seed = 7});
  struct Case {
    std::string label;
    std::optional<uint16_t> maxRetransmits;
  } cases[] = {{"stream-reliable", std::nullopt}, {"stream-limited", 0}};
  for (const auto& c : cases) {
    std::shared_ptr<MessageStream> x, y;
    pair(c.label, {.ordered = true, .maxRetransmits = c.maxRetransmits}, &x, &y);
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) ASSERT_FALSE(x->write(bytesOf(std::to_string(i))));
    x->close();
    y->setReadDeadline(SteadyClock::now() + 30s);
    int next = 0;
    Error end;
    for (;;) {
      std::string text = readText(*y);
      if (text.starts_with("error: ")) {
        // readText reports only the text of an error. A second read with an empty span fetches the
        // same error as an Error object.
        end = y->read(std::span<uint8_t>()).err;
        break;
      }
      ASSERT_EQ(text, std::to_string(next)) << c.label;
      next++;
    }
    if (c.maxRetransmits) {
      EXPECT_TRUE(is(end, errMessageLost)) << end.message();
      EXPECT_LT(next, kCount);
    } else {
      EXPECT_TRUE(is(end, errEOF)) << end.message();
      EXPECT_EQ(next, kCount);
    }
  }
}

TEST_F(DataChannelTest, PeerAbortEndsReadsWithUserInitiatedAbort) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  pair("stream-d", {}, &x, &y);
  // Aborting host a aborts its SCTP association. The peer's blocked read then fails with an error
  // whose message contains the abort cause "User Initiated Abort".
  a->abort();
  std::vector<uint8_t> buf(16384);
  y->setReadDeadline(SteadyClock::now() + 10s);
  Error err = y->read(buf).err;
  EXPECT_NE(err.message().find("User Initiated Abort"), std::string::npos) << err.message();
}

// Every byte of 1 GiB crosses one reliable ordered channel unchanged.
TEST_F(DataChannelTest, OneGibibyteOverOneChannelArrivesIntact) {
  connect();
  std::shared_ptr<MessageStream> x, y;
  pair("stream-bulk", {}, &x, &y);
  // 1ull << 30 bytes is 1073741824, or 1 GiB.
  sendAndCheckPattern(*x, *y, 1ull << 30);
}

}  // namespace
}  // namespace quillon::rtc
