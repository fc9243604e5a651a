/*
 * Runs two loopback peer connections against each other end to end. negotiate() carries an offer
 * from a to b and the answer back, and openChannel() opens a channel on a and detaches both ends
 * into message streams. The tests then write and read text, inspect ICE state, restart ICE, tamper
 * with the answer's fingerprint and push a gibibyte through. Calls that return an Error succeed
 * when it is empty, which is why they sit inside ASSERT_FALSE. Each test gets fresh peers, and
 * SetUp links them to each other before anything else runs.
 */
#include "rtc/peer_connection/peer_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tests/support/peer_pair.h"
#include "tests/unit/rtc/datachannel/stream_checks.h"

namespace quillon::rtc {
namespace {

using namespace std::chrono_literals;

Bytes bytesOf(const std::string& s) {
  // Views the string's characters as bytes, so "ping 1\n" becomes 7 bytes with no terminator.
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads one message as text, or returns "error: " plus the read error's message, so tests can
// compare an expected failure such as "error: EOF" as a plain string.
std::string readText(MessageStream& s) {
  // 64 KiB is the buffer size for a single read.
  std::vector<uint8_t> buf(65536);
  // Bounds the read at 20 s, so a message that never comes fails the comparison instead of hanging
  // the test.
  s.setReadDeadline(SteadyClock::now() + 20s);
  ReadResult r = s.read(buf);
  if (r.err) return "error: " + r.err.message();
  return std::string(buf.begin(), buf.begin() + r.n);
}

// One peer connection on loopback with what it has been told.
using Peer = testing::TricklePeer;

// Offer from a, answer from b; edit may change the answer before a reads it.
void negotiate(Peer& a, Peer& b, OfferOptions opt = {},
               const std::function<void(std::string&)>& edit = nullptr) {
  // The order is fixed: a sets its own offer before b sees it, and b sets its own answer before
  // any edit, so b keeps the unedited answer while a reads the edited one.
  SessionDescriptionInit offer, answer;
  ASSERT_FALSE(a.pc->createOffer(opt, &offer));
  ASSERT_FALSE(a.pc->setLocalDescription(offer));
  ASSERT_FALSE(b.pc->setRemoteDescription(offer));
  ASSERT_FALSE(b.pc->createAnswer(&answer));
  ASSERT_FALSE(b.pc->setLocalDescription(answer));
  // The edit runs on a's copy after b has applied the answer, which lets a test make a expect
  // something b never sent.
  if (edit) edit(answer.sdp);
  ASSERT_FALSE(a.pc->setRemoteDescription(answer));
  // flush is called on both peers only after both descriptions are set on both sides.
  a.flush();
  b.flush();
}

// Polls every 10 ms for at most 2000 rounds, about 20 s. A channel that leaves Connecting for any
// state other than Open returns false at once.
bool waitOpen(DataChannel& ch) {
  for (int i = 0; i < 2000 && ch.state() == DataChannelState::Connecting; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return ch.state() == DataChannelState::Open;
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each peer needs a pointer to the other before any negotiation.
    a.other = &b;
    b.other = &a;
  }
  // Creates a channel on a, negotiates, and detaches both ends once it is open.
  void openChannel(const std::string& label, std::shared_ptr<DataChannel>* local,
                   std::shared_ptr<MessageStream>* x, std::shared_ptr<MessageStream>* y) {
    ASSERT_FALSE(a.pc->createDataChannel(label, {}, local));
    negotiate(a, b);
    ASSERT_TRUE(waitOpen(**local));
    // Waits until b reports the channel under the same label, then both ends are detached into
    // streams.
    auto remote = b.announced.wait(label);
    ASSERT_TRUE(remote);
    ASSERT_FALSE((*local)->detach(x));
    ASSERT_FALSE(remote->detach(y));
  }
  Peer a{testing::peerConfig()}, b{testing::peerConfig()};
};

TEST_F(PeerConnectionTest, TwoPeersConnectOverLoopbackAndUseChannelsBothWays) {
  std::shared_ptr<DataChannel> status;
  std::shared_ptr<MessageStream> x, y;
  openChannel("status", &status, &x, &y);
  ASSERT_FALSE(x->write(bytesOf("ping 1\n")));
  EXPECT_EQ(readText(*y), "ping 1\n");
  ASSERT_FALSE(y->write(bytesOf("pong 1\n")));
  EXPECT_EQ(readText(*x), "pong 1\n");

  auto state = a.pc->iceConnectionState();
  // Either ICE state counts as a working connection here.
  EXPECT_TRUE(state == ice::ConnectionState::Connected || state == ice::ConnectionState::Completed);
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->local.address.is_loopback());
  EXPECT_TRUE(pair->remote.address.is_loopback());

  // The answerer opens one too, on a stream of its own parity.
  std::shared_ptr<DataChannel> fromB;
  ASSERT_FALSE(b.pc->createDataChannel("stream-127.0.0.1:1", {.maxRetransmits = 10}, &fromB));
  auto atA = a.announced.wait("stream-127.0.0.1:1");
  ASSERT_TRUE(atA);
  EXPECT_EQ(atA->init().maxRetransmits, 10);
  // The answerer's channel id and the offerer's differ in parity, which is what the modulo
  // compares.
  EXPECT_NE(*atA->id() % 2, *status->id() % 2);

  // Closing a channel is seen by the peer; closing the connection aborts
  // the association, which the peer sees as a user-initiated abort.
  std::shared_ptr<MessageStream> s1, s2;
  ASSERT_FALSE(fromB->detach(&s1));
  ASSERT_FALSE(atA->detach(&s2));
  s1->close();
  // Closing one end shows up at the other as a read that ends with EOF.
  EXPECT_EQ(readText(*s2), "error: EOF");
  a.pc->close();
  // y is b's end, so it sees the abort cause sent by a; x is a's own end and sees its local pipe
  // closed.
  EXPECT_NE(readText(*y).find("User Initiated Abort"), std::string::npos);
  EXPECT_NE(readText(*x).find("closed pipe"), std::string::npos);
}

TEST_F(PeerConnectionTest, RefusesAPeerWhoseCertificateIsNotTheOneItsAnswerNames) {
  std::shared_ptr<DataChannel> status;
  ASSERT_FALSE(a.pc->createDataChannel("status", {}, &status));
  auto stranger = Certificate::generate();
  negotiate(a, b, {}, [&](std::string& sdp) {
    // 22 is the length of "a=fingerprint:sha-256 ", so at points at the first character of the
    // fingerprint value.
    size_t at = sdp.find("a=fingerprint:sha-256 ") + 22;
    // Overwrites exactly as many characters as the stranger's fingerprint has, so the line keeps
    // its form and only the value changes.
    sdp.replace(at, stranger->fingerprint().size(), stranger->fingerprint());
  });
  // Waits at most 1000 × 10 ms, about 10 s, for the transport to report an error.
  for (int i = 0; i < 1000 && !a.pc->transportError(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(is(a.pc->transportError(), errFingerprintMismatch));
  EXPECT_NE(status->state(), DataChannelState::Open);
}

TEST_F(PeerConnectionTest, IceRestartKeepsTheChannelsAndChangesCredentials) {
  std::shared_ptr<DataChannel> status;
  std::shared_ptr<MessageStream> x, y;
  openChannel("status", &status, &x, &y);

  SessionDescriptionInit offer;
  // This offer is only parsed, never applied, to capture the credentials in force before the
  // restart.
  ASSERT_FALSE(a.pc->createOffer({}, &offer));
  SessionDescription before;
  ASSERT_FALSE(parseSdp(offer.sdp, &before));
  negotiate(a, b, {.iceRestart = true});
  ASSERT_FALSE(a.pc->createOffer({}, &offer));
  SessionDescription after;
  ASSERT_FALSE(parseSdp(offer.sdp, &after));
  EXPECT_TRUE(iceRestarted(before, after));
  // The certificate fingerprint stays the same across the restart, so DTLS does not need to
  // renegotiate.
  EXPECT_EQ(after.fingerprint.value, before.fingerprint.value);

  // The streams detached before the restart still carry data after it.
  ASSERT_FALSE(x->write(bytesOf("after restart")));
  EXPECT_EQ(readText(*y), "after restart");
}

// Every byte of 1 GiB crosses one reliable channel between two peer
// connections on loopback, checked against a pattern.
TEST_F(PeerConnectionTest, OneGibibyteOverOneChannelArrivesIntact) {
  std::shared_ptr<DataChannel> local;
  std::shared_ptr<MessageStream> x, y;
  openChannel("stream-bulk", &local, &x, &y);
  // 1ull << 30 is 1073741824 bytes.
  sendAndCheckPattern(*x, *y, 1ull << 30);
}

TEST_F(PeerConnectionTest, DescriptionsOutOfOrderAreRefused) {
  SessionDescriptionInit answer;
  // Before any remote offer exists, an answer cannot be created, a candidate cannot be added, and
  // an audio-only offer is refused; each call must return an error.
  EXPECT_TRUE(a.pc->createAnswer(&answer));
  EXPECT_TRUE(a.pc->addIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host"}));
  EXPECT_TRUE(a.pc->setRemoteDescription({SdpType::Offer, "v=0\r\nm=audio 9 RTP/AVP 0\r\n"}));
}

}  // namespace
}  // namespace quillon::rtc
