// Credentials minted by quillon-signal from a shared secret, fetched by the
// App's refresher, are accepted by coturn configured with the same secret
// (use-auth-secret) and refused by one with another secret.
#include <gtest/gtest.h>

#include <future>

#include "core/app/app.h"
#include "core/session/turn_credentials.h"
#include "rtc/ice/loop.h"
#include "rtc/turn/client.h"
#include "tests/integration/turn/coturn.h"
#include "tools/signal/spawn.h"

namespace quillon {
namespace {

using testing::Coturn;
using testing::CoturnOptions;

// Makes one TURN allocation on the plain port with the given credentials. The promise carries the
// callback's error from the event loop back to this thread.
Error allocateWith(const Coturn& srv, const turnCreds& c) {
  rtc::turn::ClientConfig cfg;
  cfg.server = rtc::turn::Endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(srv.port()));
  cfg.serverName = "127.0.0.1";
  cfg.username = c.username;
  cfg.password = c.credential;
  auto client = rtc::turn::Client::create(rtc::eventLoop(), cfg);
  std::promise<Error> done;
  client->allocate([&](Error err, const rtc::turn::Allocation&) { done.set_value(err); });
  Error err = done.get_future().get();
  client->close();
  return err;
}

TEST(MintedTurnCredentials, FetchedFromTheSignalingServerAndAcceptedByCoturn) {
  CoturnOptions same, other;
  same.sharedSecret = "shared-turn-secret";
  other.sharedSecret = "another-secret";
  std::unique_ptr<Coturn> srv, wrong;
  // Two coturns are started with different secrets; only the first shares the secret with the
  // signaling server.
  ASSERT_FALSE(Coturn::start(same, &srv));
  ASSERT_FALSE(Coturn::start(other, &wrong));

  std::unique_ptr<sigserver::SignalProcess> sig;
  Error err = sigserver::SignalProcess::start(
      QUILLON_SIGNAL_BIN, {"-turn-urls", srv->url("udp"), "-turn-ttl", "10m"},
      {"QUILLON_SIGNAL_TURN_SECRET=" + same.sharedSecret}, &sig);
  ASSERT_FALSE(err) << err.message();

  App app;
  app.Token = "token-1";
  // STUN servers are set to an empty list, so the peer connection config checked below holds only
  // the fetched TURN server.
  app.STUNURLs = std::vector<std::string>{};
  auto slot = std::make_shared<Config>();
  slot->app = &app;
  slot->ClientID = "node_t00";
  slot->SigBaseURL = sig->url();
  auto run = withCancel(Context::background());
  startTurnAuto(app, run.ctx, {slot});

  std::optional<turnCreds> creds;
  // Polls up to 100 times 50 ms, about five seconds, for the refresher's first fetch.
  for (int i = 0; i < 100 && !creds; i++) {
    creds = turnCredsFor(app, *slot);
    if (!creds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cancel, stop and wait for the workers before using the credentials, so no refresh runs during
  // the rest of the test.
  run.cancel();
  stopTurnAuto(app);
  app.wg.wait();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->urls, std::vector<std::string>{srv->url("udp")});
  EXPECT_TRUE(creds->username.ends_with(":node"));  // the slot's base id
  auto left = creds->expires - WallClock::now();
  // -turn-ttl 10m leaves between 590 and 600 seconds after the fetch and the poll delay.
  EXPECT_GT(left, std::chrono::seconds(590));
  EXPECT_LE(left, std::chrono::seconds(600));

  // The peer connection gets them as its TURN server.
  rtc::PeerConnectionConfig pc;
  ASSERT_FALSE(peerConnectionConfig(app, &*creds, &pc));
  ASSERT_EQ(pc.iceServers.size(), 1u);
  EXPECT_EQ(pc.iceServers[0].urls, creds->urls);
  EXPECT_EQ(pc.iceServers[0].username, creds->username);

  err = allocateWith(*srv, *creds);
  EXPECT_FALSE(err) << err.message();
  // The coturn with the other secret rejects the minted credentials, and its error mentions 401.
  err = allocateWith(*wrong, *creds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("401"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace quillon
