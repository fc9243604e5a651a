/*
 * Runs two DTLS transports against each other over an in-memory packet pipe. It checks the
 * handshake, data both ways, the record size limit, closing, fingerprint checking, junk datagrams
 * and closing mid-handshake. Each Side wraps one transport and records, under one mutex, the
 * states its start callback reports and the payloads its receiver gets. The wait helpers block on
 * a condition variable for up to ten seconds. The parameterized test varies loss, reordering and
 * which side starts first.
 */
#include "rtc/dtls/dtls_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/packet_pipe.h"

namespace quillon::rtc {
namespace {

using testing::PacketPipe;
using testing::PipeOptions;
using namespace std::chrono_literals;

// One side of a DTLS link, recording what it sees.
struct Side {
  std::shared_ptr<Certificate> cert = Certificate::generate();
  std::shared_ptr<DtlsTransport> t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DtlsState> states;
  std::vector<std::string> received;

  // The receiver is installed before start, so no payload arriving right after the handshake is
  // missed.
  void attach(PacketTransport& lower) {
    t = DtlsTransport::create(lower, cert);
    t->setReceiver([this](Bytes p) {
      std::lock_guard lk(mu);
      received.emplace_back(p.begin(), p.end());
      cv.notify_all();
    });
  }
  void start(DtlsRole role, const Fingerprint& remote) {
    t->start(role, remote, [this](DtlsState s, Error) {
      std::lock_guard lk(mu);
      states.push_back(s);
      cv.notify_all();
    });
  }
  // Searches the whole state history rather than the latest state, so a state reached before the
  // call, or already followed by another, still counts.
  bool waitState(DtlsState s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s,
                       [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  bool waitReceived(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return received.size() >= n; });
  }
  // The fingerprint of this side's own certificate, which the peer is given as the one it must
  // see.
  Fingerprint fingerprint() const { return {"sha-256", cert->fingerprint()}; }
};

struct DtlsCase {
  const char* name;
  PipeOptions pipe;
  bool clientFirst;
};

class DtlsLinkTest : public ::testing::TestWithParam<DtlsCase> {};

TEST_P(DtlsLinkTest, HandshakesAndCarriesDataBothWaysThenCloses) {
  PacketPipe pipe(GetParam().pipe);
  Side client, server;
  client.attach(pipe.a());
  server.attach(pipe.b());
  // Whichever side starts second must still pick up the packets that came early.
  if (GetParam().clientFirst) {
    client.start(DtlsRole::Client, server.fingerprint());
    server.start(DtlsRole::Server, client.fingerprint());
  } else {
    server.start(DtlsRole::Server, client.fingerprint());
    client.start(DtlsRole::Client, server.fingerprint());
  }
  ASSERT_TRUE(client.waitState(DtlsState::Connected));
  ASSERT_TRUE(server.waitState(DtlsState::Connected));

  // DTLS does not retransmit application data, so a lossy link only checks the handshake.
  bool lossless = GetParam().pipe.loss == 0;
  ASSERT_TRUE(client.t->send(Bytes(reinterpret_cast<const uint8_t*>("hello"), 5)));
  // Exactly kMaxRecord bytes, the largest payload this test expects send to accept.
  std::string big(DtlsTransport::kMaxRecord, 'x');
  ASSERT_TRUE(server.t->send(Bytes(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  if (lossless) {
    ASSERT_TRUE(server.waitReceived(1));
    EXPECT_EQ(server.received[0], "hello");
    ASSERT_TRUE(client.waitReceived(1));
    EXPECT_EQ(client.received[0], big);
  }
  // One byte over kMaxRecord must be refused, whether or not the link is lossy.
  EXPECT_FALSE(server.t->send(Bytes(reinterpret_cast<const uint8_t*>(big.data()), big.size() + 1)));

  client.t->close();
  // Close takes effect at once on the closing side; the server only sees it if the close gets
  // through, hence the lossless guard below.
  EXPECT_EQ(client.t->state(), DtlsState::Closed);
  EXPECT_FALSE(client.t->send(Bytes(reinterpret_cast<const uint8_t*>("x"), 1)));
  if (lossless) {
    EXPECT_TRUE(server.waitState(DtlsState::Closed));
  }
}

// Each name becomes the test's suffix. The lossy run seeds its pipe so its drops repeat, and the
// reordering run also has the server start first.
INSTANTIATE_TEST_SUITE_P(
    Links, DtlsLinkTest,
    ::testing::Values(DtlsCase{"Clean", {}, true}, DtlsCase{"ServerStartsFirst", {}, false},
                      DtlsCase{"Lossy", {.loss = 0.3, .seed = 5}, true},
                      DtlsCase{"Reordering", {.reorder = 0.5, .seed = 3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DtlsTransportTest, RefusesAPeerWhoseCertificateDoesNotMatchItsFingerprint) {
  PacketPipe pipe;
  Side client, server, stranger;
  client.attach(pipe.a());
  server.attach(pipe.b());
  // The client expects the stranger's certificate, not the server's.
  client.start(DtlsRole::Client, stranger.fingerprint());
  server.start(DtlsRole::Server, client.fingerprint());
  ASSERT_TRUE(client.waitState(DtlsState::Failed));
  EXPECT_TRUE(is(client.t->error(), errFingerprintMismatch));
  EXPECT_TRUE(server.waitState(DtlsState::Failed));
  EXPECT_FALSE(client.t->send(Bytes(reinterpret_cast<const uint8_t*>("x"), 1)));
}

// Datagrams that are not valid records (random bytes, truncated or forged
// records) are dropped; the connection carries on.
TEST(DtlsTransportTest, GarbageDatagramsAreDroppedAndTheLinkCarriesOn) {
  PacketPipe pipe;
  Side client, server;
  client.attach(pipe.a());
  server.attach(pipe.b());
  client.start(DtlsRole::Client, server.fingerprint());
  server.start(DtlsRole::Server, client.fingerprint());
  ASSERT_TRUE(server.waitState(DtlsState::Connected));
  // Seed 7 makes the 500 datagrams, each 0 to 1499 bytes, the same on every run; they enter at the
  // client's end of the pipe and so reach the server.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk(rng() % 1500);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Half of them look like DTLS 1.2 application data records.
    if (i % 2 && junk.size() >= 13) {
      junk[0] = 23;
      junk[1] = 0xfe;
      junk[2] = 0xfd;
    }
    pipe.a().send(junk);
  }
  // A real record sent after the junk must still arrive, and the server must still be Connected.
  ASSERT_TRUE(client.t->send(Bytes(reinterpret_cast<const uint8_t*>("still here"), 10)));
  ASSERT_TRUE(server.waitReceived(1));
  EXPECT_EQ(server.received.back(), "still here");
  EXPECT_EQ(server.t->state(), DtlsState::Connected);
}

TEST(DtlsTransportTest, ClosesCleanlyMidHandshake) {
  PacketPipe pipe;
  // The cut pipe delivers nothing, so the handshake cannot finish and the client's own fingerprint
  // can serve as the expected one.
  pipe.cut();
  Side client;
  client.attach(pipe.a());
  client.start(DtlsRole::Client, client.fingerprint());
  EXPECT_EQ(client.t->state(), DtlsState::Connecting);
  client.t->close();
  EXPECT_EQ(client.t->state(), DtlsState::Closed);
}

TEST(CertificateTest, FingerprintIsSha256InSdpForm) {
  auto cert = Certificate::generate();
  const std::string& fp = cert->fingerprint();
  // SHA-256 gives 32 bytes, each two hex digits, joined by 31 colons: 95 characters.
  ASSERT_EQ(fp.size(), 32u * 3 - 1);
  for (size_t i = 2; i < fp.size(); i += 3) EXPECT_EQ(fp[i], ':');
  std::string again;
  // The hash name matches in upper case, md5 is refused, and a second generated certificate must
  // have a different fingerprint.
  EXPECT_FALSE(certificateFingerprint(cert->x509(), "SHA-256", &again));
  EXPECT_EQ(again, fp);
  EXPECT_TRUE(certificateFingerprint(cert->x509(), "md5", &again));
  EXPECT_NE(Certificate::generate()->fingerprint(), fp);
}

}  // namespace
}  // namespace quillon::rtc
