// Two peer connections that can reach each other only through coturn (the
// relay transport policy: no host candidates at all) connect and carry data
// over TURN/UDP, TURN/TCP and TURN/TLS; an agent told wrong credentials
// reports why its TURN server gave no candidate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "rtc/peer_connection/peer_connection.h"
#include "tests/integration/turn/coturn.h"
#include "tests/support/agent_pair.h"
#include "tests/support/ice_loopback.h"
#include "tests/unit/rtc/datachannel/announced_channels.h"

namespace quillon::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::CoturnOptions;

// One relay-only peer connection; its candidates reach the other peer once
// that one has a remote description.
struct RelayPeer {
  std::shared_ptr<PeerConnection> pc;
  RelayPeer* other = nullptr;
  std::mutex mu;
  std::vector<IceCandidateInit> early;
  std::vector<std::string> gathered;
  bool peerReady = false;
  AnnouncedChannels announced;

  RelayPeer(const std::string& url, const CoturnOptions& o) {
    PeerConnectionConfig cfg;
    cfg.iceServers = {{{url}, o.user, o.password}};
    cfg.iceTransportPolicy = ice::TransportPolicy::relay;
    cfg.addressFilter = testing::loopbackOnly();
    cfg.includeLoopback = true;
    EXPECT_FALSE(PeerConnection::create(cfg, &pc));
    pc->onIceCandidate([this](std::optional<IceCandidateInit> c) {
      if (!c) return;
      std::unique_lock lk(mu);
      gathered.push_back(c->candidate);
      if (!peerReady) {
        early.push_back(*c);
        return;
      }
      lk.unlock();
      other->pc->addIceCandidate(*c);
    });
    pc->onDataChannel(announced.callback());
  }
  void flush() {
    std::vector<IceCandidateInit> cs;
    {
      std::lock_guard lk(mu);
      peerReady = true;
      cs.swap(early);
    }
    for (auto& c : cs) EXPECT_FALSE(other->pc->addIceCandidate(c));
  }
};

void negotiate(RelayPeer& a, RelayPeer& b) {
  SessionDescriptionInit offer, answer;
  ASSERT_FALSE(a.pc->createOffer({}, &offer));
  ASSERT_FALSE(a.pc->setLocalDescription(offer));
  ASSERT_FALSE(b.pc->setRemoteDescription(offer));
  ASSERT_FALSE(b.pc->createAnswer(&answer));
  ASSERT_FALSE(b.pc->setLocalDescription(answer));
  ASSERT_FALSE(a.pc->setRemoteDescription(answer));
  a.flush();
  b.flush();
}

std::string readAll(MessageStream& s, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  s.setReadDeadline(SteadyClock::now() + 20s);
  while (got.size() < n) {
    ReadResult r = s.read(buf);
    if (r.err) return got + "<" + r.err.message() + ">";
    got.append(buf.begin(), buf.begin() + r.n);
  }
  return got;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = Coturn::start(opts, &srv);
    ASSERT_FALSE(err) << err.message();
    setenv("SSL_CERT_FILE", srv->certFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  CoturnOptions opts;
  std::unique_ptr<Coturn> srv;
};

TEST_F(RelayTest, PeersConnectAndCarryDataThroughTheRelayOnEveryTransport) {
  for (std::string t : {"udp", "tcp", "tls"}) {
    SCOPED_TRACE(t);
    RelayPeer a(srv->url(t), opts), b(srv->url(t), opts);
    a.other = &b;
    b.other = &a;
    std::shared_ptr<DataChannel> ch;
    ASSERT_FALSE(a.pc->createDataChannel("stream-relay", {}, &ch));
    negotiate(a, b);
    auto remote = b.announced.wait("stream-relay");
    ASSERT_TRUE(remote);
    std::shared_ptr<MessageStream> x, y;
    ASSERT_FALSE(ch->detach(&x));
    ASSERT_FALSE(remote->detach(&y));

    // 256 KiB each way, in 16 KiB messages.
    std::string payload(256 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char('a' + i * 7 % 26);
    std::thread writer([&] {
      for (size_t off = 0; off < payload.size(); off += 16384)
        EXPECT_FALSE(
            x->write(Bytes(reinterpret_cast<const uint8_t*>(payload.data()) + off, 16384)));
    });
    EXPECT_TRUE(readAll(*y, payload.size()) == payload);
    writer.join();
    ASSERT_FALSE(y->write(Bytes(reinterpret_cast<const uint8_t*>("pong"), 4)));
    EXPECT_EQ(readAll(*x, 4), "pong");

    for (auto* p : {&a, &b}) {
      auto pair = p->pc->selectedCandidatePair();
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->local.type, ice::CandidateType::relay);
      EXPECT_EQ(pair->remote.type, ice::CandidateType::relay);
      std::lock_guard lk(p->mu);
      ASSERT_FALSE(p->gathered.empty());
      for (const auto& c : p->gathered) EXPECT_NE(c.find(" typ relay "), std::string::npos) << c;
    }
    a.pc->close();
    b.pc->close();
  }
}

TEST_F(RelayTest, WrongCredentialsAreReportedAndGiveNoCandidate) {
  ice::Config c = testing::loopbackIceConfig();
  c.transportPolicy = ice::TransportPolicy::relay;
  c.servers = {{{srv->url("udp")}, opts.user, "not-the-password"}};
  auto agent = ice::Agent::create(c, ice::Role::controlling);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  int candidates = 0;
  bool done = false;
  agent->onCandidateError([&](const std::string& url, Error err) {
    std::lock_guard lk(mu);
    errors.push_back(url + " -> " + err.message());
  });
  agent->onLocalCandidate([&](std::optional<ice::Candidate> cand) {
    std::lock_guard lk(mu);
    if (cand) candidates++;
    done = !cand;
    cv.notify_all();
  });
  agent->gather();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return done; }));
  EXPECT_EQ(candidates, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(srv->url("udp") + " -> TURN server 127.0.0.1:"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("401"), std::string::npos) << errors[0];
  lk.unlock();
  agent->close();
  testing::drainEventLoop();
}

}  // namespace
}  // namespace quillon::rtc
