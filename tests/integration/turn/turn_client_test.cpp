// The TURN client against coturn on loopback: allocations, permissions,
// channels and refreshes over UDP, TCP and TLS, and the errors a user meets.
#include "rtc/turn/client.h"

#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "rtc/ice/loop.h"
#include "tests/integration/turn/coturn.h"

namespace quillon::rtc::turn {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::CoturnOptions;

Endpoint loopback(int port) {
  return Endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port));
}

// A loopback port that was free a moment ago.
uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One allocation with what has been relayed to it.
struct Relay {
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Endpoint, std::string>> got;
  Allocation alloc;

  Error allocate(ClientConfig c) {
    client = Client::create(eventLoop(), std::move(c));
    client->onData([this](const Endpoint& peer, Bytes data) {
      std::lock_guard lk(mu);
      got.emplace_back(peer, std::string(data.begin(), data.end()));
      cv.notify_all();
    });
    std::promise<Error> done;
    client->allocate([&](Error err, const Allocation& a) {
      alloc = a;
      done.set_value(err);
    });
    return done.get_future().get();
  }
  ~Relay() {
    if (client) client->close();
  }
  void send(const Endpoint& to, const std::string& s) {
    client->send(to, Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Whether text has arrived from peer within the timeout.
  bool waitFor(const Endpoint& peer, const std::string& text, Duration timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] {
      for (auto& [from, s] : got)
        if (from == peer && s == text) return true;
      return false;
    });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

ClientConfig configFor(const Coturn& srv, Transport t, const CoturnOptions& o) {
  ClientConfig c;
  c.server = loopback(t == Transport::tls ? srv.tlsPort() : srv.port());
  c.serverName = "127.0.0.1";
  c.transport = t;
  c.username = o.user;
  c.password = o.password;
  return c;
}

// Two allocations reach each other: first sends go out before permissions
// and channels are in place, so both keep sending until each has heard the
// other.
void meet(Relay& a, Relay& b) {
  for (int i = 0; i < 50; i++) {
    a.send(b.alloc.relayed, "hello from a");
    b.send(a.alloc.relayed, "hello from b");
    if (b.waitFor(a.alloc.relayed, "hello from a", 100ms) &&
        a.waitFor(b.alloc.relayed, "hello from b", 100ms))
      return;
  }
  ADD_FAILURE() << "the two allocations never reached each other";
}

class TurnClientTest : public ::testing::Test {
 protected:
  void start(CoturnOptions o = {}) {
    opts = o;
    Error err = Coturn::start(o, &srv);
    ASSERT_FALSE(err) << err.message();
    setenv("SSL_CERT_FILE", srv->certFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  CoturnOptions opts;
  std::unique_ptr<Coturn> srv;
};

TEST_F(TurnClientTest, RelaysBothWaysOverUdpTcpAndTls) {
  start();
  for (Transport t : {Transport::udp, Transport::tcp, Transport::tls}) {
    SCOPED_TRACE(std::string(toString(t)));
    Relay a, b;
    Error err = a.allocate(configFor(*srv, t, opts));
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(b.allocate(configFor(*srv, t, opts)));
    EXPECT_TRUE(a.alloc.relayed.address().is_loopback());
    EXPECT_NE(a.alloc.relayed, b.alloc.relayed);
    EXPECT_GT(a.alloc.lifetime, 0s);
    meet(a, b);

    // By now the channels are bound: what follows travels as ChannelData,
    // with sizes that need padding on the streams.
    std::this_thread::sleep_for(300ms);
    size_t before = b.count();
    for (int i = 0; i < 50; i++)
      a.send(b.alloc.relayed, std::string(size_t(i) * 13 + 1, 'a' + i % 26));
    EXPECT_TRUE(b.waitFor(a.alloc.relayed, std::string(49 * 13 + 1, 'a' + 49 % 26), 5s));
    std::set<size_t> sizes;
    {
      std::lock_guard lk(b.mu);
      for (size_t i = before; i < b.got.size(); i++) sizes.insert(b.got[i].second.size());
    }
    EXPECT_EQ(sizes.size(), 50u);
  }
}

TEST_F(TurnClientTest, RefusalsAndUnreachableServersGiveClearErrors) {
  start();
  struct Case {
    const char* name;
    Transport transport;
    std::string password;
    bool trustCert;
    int port;  // 0: the server's
    std::vector<std::string> want;
  } cases[] = {
      {"wrong password over udp",
       Transport::udp,
       "wrong",
       true,
       0,
       {"TURN server 127.0.0.1:", "(udp): allocation failed: 401",
        "check the TURN user name and credential"}},
      {"wrong password over tls",
       Transport::tls,
       "wrong",
       true,
       0,
       {"(tls): allocation failed: 401"}},
      {"untrusted certificate",
       Transport::tls,
       opts.password,
       false,
       0,
       {"(tls): allocation failed: tls", "certificate verify failed"}},
      {"nothing listening over tcp",
       Transport::tcp,
       opts.password,
       true,
       -1,
       {"(tcp): allocation failed: tcp", "refused"}},
      {"nothing listening over udp",
       Transport::udp,
       opts.password,
       true,
       -1,
       {"(udp): allocation failed: udp receive", "refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trustCert)
      setenv("SSL_CERT_FILE", srv->certFile().c_str(), 1);
    else
      setenv("SSL_CERT_FILE", "/nonexistent", 1);
    ClientConfig cfg = configFor(*srv, c.transport, opts);
    cfg.password = c.password;
    if (c.port < 0) cfg.server.port(closedPort());
    Relay r;
    Error err = r.allocate(cfg);
    ASSERT_TRUE(err);
    for (const auto& w : c.want)
      EXPECT_NE(err.message().find(w), std::string::npos) << err.message();
    EXPECT_FALSE(r.client->allocation());
  }
}

TEST_F(TurnClientTest, AllocationOutlivesSeveralRefreshPeriods) {
  CoturnOptions o;
  o.maxAllocateLifetime = 4;
  o.permissionLifetime = 4;
  o.channelLifetime = 4;
  start(o);
  for (Transport t : {Transport::udp, Transport::tcp}) {
    SCOPED_TRACE(std::string(toString(t)));
    Relay a, b;
    auto cfg = configFor(*srv, t, opts);
    cfg.permissionRefresh = 2s;
    cfg.channelRefresh = 2s;
    ASSERT_FALSE(a.allocate(cfg));
    ASSERT_FALSE(b.allocate(cfg));
    EXPECT_EQ(a.alloc.lifetime, 4s);
    meet(a, b);
    // Three lifetimes: without refreshes the allocation, its permission
    // and its channel would all be gone. (coturn grants its default of 600 s
    // to every refresh once its maximum is below that, so the allocation
    // itself is refreshed once here.)
    auto end = SteadyClock::now() + 12s;
    int n = 0;
    while (SteadyClock::now() < end) {
      std::string text = "tick " + std::to_string(n++);
      a.send(b.alloc.relayed, text);
      ASSERT_TRUE(b.waitFor(a.alloc.relayed, text, 2s)) << text;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(a.client->refreshes(), 1);
    EXPECT_TRUE(a.client->allocation());
  }
}

}  // namespace
}  // namespace quillon::rtc::turn
