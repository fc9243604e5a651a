// Agents over TCP (passive and active), through the shared UDP and TCP
// muxes with many agents at once, and through a restart.
#include <gtest/gtest.h>

#include <thread>

#include "rtc/ice/tcp_mux.h"
#include "rtc/ice/udp_mux.h"
#include "tests/support/agent_pair.h"
#include "tests/support/ice_loopback.h"

namespace quillon::rtc::ice {
namespace {

using testing::AgentPair;
using testing::loopbackIceConfig;

Config only(std::vector<NetworkType> types) {
  Config c = loopbackIceConfig();
  c.networkTypes = std::move(types);
  return c;
}
const std::vector<NetworkType> kUdp = {NetworkType::udp4, NetworkType::udp6};
const std::vector<NetworkType> kTcp = {NetworkType::tcp4, NetworkType::tcp6};

std::vector<uint8_t> tagged(std::string_view tag, int i) {
  std::string s = "\x17" + std::string(tag) + "-" + std::to_string(i);
  return {s.begin(), s.end()};
}

// Connects every pair, then sends one packet each way per pair and checks
// that each arrived where it belongs.
void connectAll(std::vector<std::unique_ptr<AgentPair>>& pairs) {
  for (auto& p : pairs) p->start();
  for (size_t i = 0; i < pairs.size(); i++) {
    ASSERT_TRUE(pairs[i]->waitConnected(10s)) << "pair " << i;
    ASSERT_TRUE(pairs[i]->a->send(tagged("a", int(i))));
    ASSERT_TRUE(pairs[i]->b->send(tagged("b", int(i))));
  }
  for (size_t i = 0; i < pairs.size(); i++) {
    ASSERT_TRUE(pairs[i]->pb.waitPackets(1, 3s)) << "pair " << i;
    ASSERT_TRUE(pairs[i]->pa.waitPackets(1, 3s)) << "pair " << i;
    EXPECT_EQ(pairs[i]->pb.packets(), std::vector<std::vector<uint8_t>>{tagged("a", int(i))});
    EXPECT_EQ(pairs[i]->pa.packets(), std::vector<std::vector<uint8_t>>{tagged("b", int(i))});
  }
}

TEST(IceAgentShared, ManyAgentsOnOneUdpPort) {
  std::shared_ptr<UdpMux> mux;
  ASSERT_FALSE(UdpMux::open(0, testing::loopbackPolicy(), mux));
  auto eps = mux->localEndpoints();
  ASSERT_FALSE(eps.empty());
  uint16_t port = eps[0].port();
  for (const auto& ep : eps) EXPECT_TRUE(ep.address().is_loopback());

  std::vector<std::unique_ptr<AgentPair>> pairs;
  for (int i = 0; i < 8; i++) {
    Config ca = only(kUdp);
    ca.udpMux = mux;
    // Half the mux agents control, half are controlled.
    pairs.push_back(std::make_unique<AgentPair>(ca, only(kUdp)));
    if (i % 2) {
      pairs.back()->a->setRole(Role::controlled);
      pairs.back()->b->setRole(Role::controlling);
    }
  }
  connectAll(pairs);
  for (auto& p : pairs) {
    auto sel = p->a->selectedPair();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->local.port, port);
  }
  pairs.clear();
  mux->close();
}

TEST(IceAgentShared, BusyUdpPortIsAnError) {
  std::shared_ptr<UdpMux> first, second;
  ASSERT_FALSE(UdpMux::open(0, testing::loopbackPolicy(), first));
  Error err = UdpMux::open(first->localEndpoints()[0].port(), testing::loopbackPolicy(), second);
  EXPECT_TRUE(err);
  first->close();
}

// a listens through a TCP mux (passive), b only connects out (active), in
// both roles.
TEST(IceAgentShared, ConnectsOverTcpPassiveAndActive) {
  std::shared_ptr<TcpMux> mux;
  ASSERT_FALSE(TcpMux::listen(0, mux));
  for (Role aRole : {Role::controlling, Role::controlled}) {
    std::vector<std::unique_ptr<AgentPair>> pairs;
    Config ca = only(kTcp);
    ca.tcpMux = mux;
    pairs.push_back(std::make_unique<AgentPair>(ca, only(kTcp)));
    auto& p = *pairs.back();
    p.a->setRole(aRole);
    p.b->setRole(aRole == Role::controlling ? Role::controlled : Role::controlling);
    connectAll(pairs);
    auto sa = p.a->selectedPair(), sb = p.b->selectedPair();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->local.protocol, Protocol::tcp);
    EXPECT_EQ(sa->local.tcpType, TcpType::passive);
    EXPECT_EQ(sa->local.port, mux->port());
    EXPECT_EQ(sb->local.tcpType, TcpType::active);
    EXPECT_EQ(sb->remote.port, mux->port());
  }
  mux->close();
}

TEST(IceAgentShared, ManyAgentsOnOneTcpListener) {
  std::shared_ptr<TcpMux> mux;
  ASSERT_FALSE(TcpMux::listen(0, mux));
  std::vector<std::unique_ptr<AgentPair>> pairs;
  for (int i = 0; i < 6; i++) {
    Config ca = only(kTcp);
    ca.tcpMux = mux;
    pairs.push_back(std::make_unique<AgentPair>(ca, only(kTcp)));
  }
  connectAll(pairs);
  pairs.clear();
  mux->close();
}

// A packet stream from a to b keeps flowing through a restart of both
// agents; nothing is lost, and the new generation takes over.
TEST(IceAgentShared, RestartKeepsTheStreamFlowing) {
  std::shared_ptr<TcpMux> tcpMux;
  ASSERT_FALSE(TcpMux::listen(0, tcpMux));
  std::shared_ptr<UdpMux> udpMux;
  ASSERT_FALSE(UdpMux::open(0, testing::loopbackPolicy(), udpMux));
  enum Kind { udp, udpSharedPort, tcp };
  for (Kind kind : {udp, udpSharedPort, tcp}) {
    SCOPED_TRACE(kind);
    Config ca = only(kind == tcp ? kTcp : kUdp), cb = ca;
    if (kind == tcp) ca.tcpMux = tcpMux;
    if (kind == udpSharedPort) cb.udpMux = udpMux;
    AgentPair p(ca, cb);
    p.start();
    ASSERT_TRUE(p.waitConnected(5s));
    // The new generation runs on new sockets (UDP) or a new connection
    // (TCP): the port of the side without a shared one changes.
    auto watched = [&] {
      return kind == tcp ? p.a->selectedPair()->remote.port : p.b->selectedPair()->remote.port;
    };
    uint16_t before = watched();
    auto oldUfrag = p.a->localCredentials().ufrag;

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread stream([&] {
      for (int i = 0; !stop; i++) {
        if (p.a->send(tagged("s", i))) sent++;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(200ms);
    p.restart();
    EXPECT_NE(p.a->localCredentials().ufrag, oldUfrag);
    ASSERT_TRUE(p.pa.waitEndOfCandidates(2, 5s));
    auto deadline = SteadyClock::now() + 5s;
    while (SteadyClock::now() < deadline && watched() == before) std::this_thread::sleep_for(10ms);
    EXPECT_NE(watched(), before);
    std::this_thread::sleep_for(500ms);
    stop = true;
    stream.join();

    ASSERT_TRUE(p.pb.waitPackets(size_t(sent.load()), 3s))
        << p.pb.packets().size() << " of " << sent.load();
    auto got = p.pb.packets();
    for (int i = 0; i < sent; i++) ASSERT_EQ(got[size_t(i)], tagged("s", i)) << "packet " << i;
    EXPECT_EQ(p.a->state(), ConnectionState::Connected);
    EXPECT_EQ(p.b->state(), ConnectionState::Connected);
  }
  tcpMux->close();
  udpMux->close();
}

}  // namespace
}  // namespace quillon::rtc::ice
