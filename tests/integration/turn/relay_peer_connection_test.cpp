// Two peer connections that can reach each other only through coturn (the
// relay transport policy: no host candidates at all) connect and carry data
// over TURN/UDP, TURN/TCP and TURN/TLS; an agent told wrong credentials
// reports why its TURN server gave no candidate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/integration/turn/coturn.h"
#include "tests/support/peer_pair.h"
#include "tests/support/agent_pair.h"

namespace quillon::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::CoturnOptions;
using testing::TricklePeer;

// Reads until n bytes arrive or an error occurs, within one 20 s deadline. On error it returns
// what was read plus "<message>", so the comparison fails and shows why.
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
    // Exported so TLS clients that consult SSL_CERT_FILE trust coturn's self-signed certificate
    // for the turns: runs. TearDown removes it again.
    setenv("SSL_CERT_FILE", srv->certFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  CoturnOptions opts;
  std::unique_ptr<Coturn> srv;
};

TEST_F(RelayTest, PeersConnectAndCarryDataThroughTheRelayOnEveryTransport) {
  // Each transport gets a fresh pair of peers against the same coturn.
  for (std::string t : {"udp", "tcp", "tls"}) {
    SCOPED_TRACE(t);
    TricklePeer a(testing::peerConfig(srv->url(t), opts.user, opts.password));
    TricklePeer b(testing::peerConfig(srv->url(t), opts.user, opts.password));
    std::shared_ptr<MessageStream> x, y;
    Error err = testing::connectPeers(a, b, "stream-relay", &x, &y);
    ASSERT_FALSE(err) << err.message();

    // 256 KiB in 16 KiB messages one way, an answer the other.
    std::string payload(256 * 1024, '\0');
    // Because % binds before +, byte i is 'a' + (i * 7 % 26); for example i = 4 gives 28 % 26 = 2,
    // which is 'c'. Reordered or lost data breaks the equality check.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char('a' + i * 7 % 26);
    // Sixteen 16 KiB writes run on their own thread while readAll drains the other end at the same
    // time.
    std::thread writer([&] {
      for (size_t off = 0; off < payload.size(); off += 16384)
        EXPECT_FALSE(
            x->write(Bytes(reinterpret_cast<const uint8_t*>(payload.data()) + off, 16384)));
    });
    EXPECT_TRUE(readAll(*y, payload.size()) == payload);
    writer.join();
    ASSERT_FALSE(y->write(Bytes(reinterpret_cast<const uint8_t*>("pong"), 4)));
    EXPECT_EQ(readAll(*x, 4), "pong");

    // Both ends must have selected a relay-to-relay pair and gathered only relay candidates.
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

// With relay policy and a wrong password, gathering must end with no candidates and exactly one
// error naming the URL, the server and 401.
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
    // A null candidate marks the end of gathering and wakes the wait below.
    done = !cand;
    cv.notify_all();
  });
  agent->gather();
  std::unique_lock lk(mu);
  // Gathering must finish within 15 s or the test fails.
  ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return done; }));
  EXPECT_EQ(candidates, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(srv->url("udp") + " -> TURN server 127.0.0.1:"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("401"), std::string::npos) << errors[0];
  // mu is released before close and the event loop drain, so callbacks that still run can take it.
  lk.unlock();
  agent->close();
  testing::drainEventLoop();
}

}  // namespace
}  // namespace quillon::rtc
