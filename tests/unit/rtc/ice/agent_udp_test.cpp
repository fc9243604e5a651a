// Two agents on loopback over UDP: connection, data both ways, the selected
// pair, liveness states, role conflicts and server-reflexive gathering.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <thread>

#include "rtc/stun/message.h"
#include "tests/support/agent_pair.h"
#include "tests/support/ice_loopback.h"

namespace quillon::rtc::ice {
namespace {

using testing::AgentPair;
using testing::loopbackIceConfig;

Config udpOnly(Config c = loopbackIceConfig()) {
  c.networkTypes = {NetworkType::udp4, NetworkType::udp6};
  return c;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(IceAgentUdp, ConnectsAndCarriesPacketsBothWays) {
  AgentPair p(udpOnly(), udpOnly());
  p.start();
  ASSERT_TRUE(p.waitConnected(5s));

  for (auto* pair : {&p.a, &p.b}) {
    auto sel = (*pair)->selectedPair();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->local.protocol, Protocol::udp);
    EXPECT_EQ(sel->local.type, CandidateType::host);
    EXPECT_TRUE(sel->local.address.is_loopback());
    EXPECT_TRUE(sel->remote.address.is_loopback());
  }
  // Each side's selected pair is the other's, mirrored.
  EXPECT_EQ(p.a->selectedPair()->local.port, p.b->selectedPair()->remote.port);

  ASSERT_TRUE(p.a->send(bytes("\x17hello from a")));
  ASSERT_TRUE(p.b->send(bytes("\x17hello from b")));
  ASSERT_TRUE(p.pb.waitPackets(1, 2s));
  ASSERT_TRUE(p.pa.waitPackets(1, 2s));
  EXPECT_EQ(p.pb.packets()[0], bytes("\x17hello from a"));
  EXPECT_EQ(p.pa.packets()[0], bytes("\x17hello from b"));

  // Gathering reported loopback host candidates only, then one end marker.
  ASSERT_TRUE(p.pa.waitEndOfCandidates(1, 2s));
  for (const auto& c : p.pa.candidates()) EXPECT_TRUE(c.address.is_loopback()) << c.toString();
  EXPECT_EQ(p.pa.states().front(), ConnectionState::Checking);

  p.a->close();
  EXPECT_EQ(p.a->state(), ConnectionState::Closed);
  EXPECT_FALSE(p.a->send(bytes("x")));
  EXPECT_EQ(p.pa.states().back(), ConnectionState::Closed);
}

TEST(IceAgentUdp, RefusesPacketsBeforeChecksAndWithoutSelection) {
  AgentPair p(udpOnly(), udpOnly());
  EXPECT_FALSE(p.a->send(bytes("x")));
  Candidate c;
  ASSERT_FALSE(Candidate::parse("candidate:1 2 udp 1 127.0.0.1 5000 typ host", c));
  EXPECT_TRUE(p.a->addRemoteCandidate(c));  // component 2

  // A stranger that knows the port but has not passed a check gets nothing in.
  p.start();
  ASSERT_TRUE(p.waitConnected(5s));
  auto target = p.b->selectedPair()->local;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(target.address, 0));
  auto junk = bytes("\x17not from the peer");
  s.send_to(asio::buffer(junk), asio::ip::udp::endpoint(target.address, target.port));
  ASSERT_TRUE(p.a->send(bytes("\x17real")));
  ASSERT_TRUE(p.pb.waitPackets(1, 2s));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(p.pb.packets().size(), 1u);
  EXPECT_EQ(p.pb.packets()[0], bytes("\x17real"));
}

// Drop everything that arrives at b: b goes disconnected, then failed at the
// configured times; a drop that ends before failure brings it back.
TEST(IceAgentUdp, LivenessStatesFollowTheTimeouts) {
  Config cb = udpOnly();
  cb.disconnectedTimeout = 600ms;
  cb.failedTimeout = 900ms;
  cb.keepaliveInterval = 100ms;
  Config ca = udpOnly();
  ca.keepaliveInterval = 100ms;
  AgentPair p(ca, cb);
  p.start();
  ASSERT_TRUE(p.waitConnected(5s));

  std::atomic<bool> drop{true};
  p.b->setInboundDrop([&](Bytes) { return drop.load(); });
  auto t0 = SteadyClock::now();
  ASSERT_TRUE(p.pb.waitState(ConnectionState::Disconnected, 3s));
  auto tDisc = SteadyClock::now() - t0;
  EXPECT_GE(tDisc, 550ms);
  EXPECT_LE(tDisc, 1500ms);  // late only by timer slack on a loaded machine

  drop = false;  // traffic returns before failure
  ASSERT_TRUE(p.pb.waitState(ConnectionState::Connected, 2s));

  drop = true;
  t0 = SteadyClock::now();
  ASSERT_TRUE(p.pb.waitState(ConnectionState::Disconnected, 3s));
  ASSERT_TRUE(p.pb.waitState(ConnectionState::Failed, 3s));
  auto tFail = SteadyClock::now() - t0;
  EXPECT_GE(tFail, 1450ms);
  EXPECT_LE(tFail, 2800ms);
  auto states = p.pb.states();
  std::vector<ConnectionState> want = {ConnectionState::Checking,     ConnectionState::Connected,
                                       ConnectionState::Disconnected, ConnectionState::Connected,
                                       ConnectionState::Disconnected, ConnectionState::Failed};
  EXPECT_EQ(states, want);
}

// Both sides start as controlling: the tie-breakers settle the roles and the
// agents still connect, with exactly one controlling side.
TEST(IceAgentUdp, ResolvesRoleConflicts) {
  for (Role role : {Role::controlling, Role::controlled}) {
    AgentPair p(udpOnly(), udpOnly());
    p.a->setRole(role);
    p.b->setRole(role);
    p.start();
    ASSERT_TRUE(p.waitConnected(8s));
    EXPECT_NE(p.a->role(), p.b->role());
  }
}

// A STUN server of the test's own on loopback that reports a fixed mapped
// address: the agent reports it as a server-reflexive candidate.
TEST(IceAgentUdp, GathersServerReflexiveCandidates) {
  asio::io_context io;
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint mapped(asio::ip::make_address("10.77.9.9"), 40404);
  std::thread serve([&] {
    std::vector<uint8_t> buf(1500);
    asio::ip::udp::endpoint from;
    size_t n = server.receive_from(asio::buffer(buf), from);
    stun::Message req;
    if (stun::Message::parse(Bytes(buf.data(), n), req)) return;
    auto resp = stun::Message::responseTo(req, stun::Class::success);
    resp.addXorAddress(stun::attr::xorMappedAddress, mapped);
    auto wire = resp.encode({}, true);
    server.send_to(asio::buffer(wire), from);
  });

  Config c = udpOnly();
  c.networkTypes = {NetworkType::udp4};
  c.servers = {{{"stun:127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                 "turn:127.0.0.1:1?transport=udp"},
                {},
                {}}};
  AgentPair p(c, udpOnly());
  p.a->gather();
  ASSERT_TRUE(p.pa.waitEndOfCandidates(1, 5s));
  serve.join();
  auto cands = p.pa.candidates();
  auto it = std::find_if(cands.begin(), cands.end(),
                         [](const Candidate& x) { return x.type == CandidateType::srflx; });
  ASSERT_NE(it, cands.end());
  EXPECT_EQ(it->address, mapped.address());
  EXPECT_EQ(it->port, mapped.port());
  EXPECT_TRUE(it->hasRelated);
  EXPECT_EQ(it->relatedAddress, asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace quillon::rtc::ice
