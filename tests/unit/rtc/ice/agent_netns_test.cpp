// Two agents on two hosts (network namespaces of the test's own, joined by
// a veth link): they connect over the link, lose it, get it back, and
// reconnect through a restart after one host moved to another address.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/agent_pair.h"
#include "tests/support/netns.h"

namespace quillon::rtc::ice {
namespace {

TEST(IceAgentNetns, ConnectsAcrossHostsAndFollowsTheLink) {
  if (auto why = testing::NetnsHosts::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<testing::NetnsHosts> hosts;
  ASSERT_FALSE(testing::NetnsHosts::create(41, hosts));

  Config c;  // every address of the host: inside the namespace only the veth one
  c.networkTypes = {NetworkType::udp4};
  c.disconnectedTimeout = 700ms;
  c.failedTimeout = 1s;
  c.keepaliveInterval = 150ms;
  testing::AgentPair p(c, c);
  auto ca = p.a->localCredentials(), cb = p.b->localCredentials();
  p.a->setRemoteCredentials(cb.ufrag, cb.pwd);
  p.b->setRemoteCredentials(ca.ufrag, ca.pwd);
  ASSERT_FALSE(hosts->runIn(hosts->a(), [&] { p.a->gather(); }));
  ASSERT_FALSE(hosts->runIn(hosts->b(), [&] { p.b->gather(); }));
  ASSERT_TRUE(p.waitConnected(5s));
  EXPECT_EQ(p.a->selectedPair()->local.address, hosts->a().address);
  EXPECT_EQ(p.a->selectedPair()->remote.address, hosts->b().address);

  // The link goes down for less than the failed time-out, then comes back.
  ASSERT_FALSE(hosts->setLinkUp(hosts->b(), false));
  ASSERT_TRUE(p.pa.waitState(ConnectionState::Disconnected, 3s));
  ASSERT_FALSE(hosts->setLinkUp(hosts->b(), true));
  ASSERT_TRUE(p.pa.waitState(ConnectionState::Connected, 3s));
  ASSERT_TRUE(p.a->send(std::vector<uint8_t>{0x17, 1}));
  ASSERT_TRUE(p.pb.waitPackets(1, 2s));

  // Down for good: failed.
  ASSERT_FALSE(hosts->setLinkUp(hosts->b(), false));
  ASSERT_TRUE(p.pa.waitState(ConnectionState::Disconnected, 3s));
  ASSERT_TRUE(p.pa.waitState(ConnectionState::Failed, 3s));

  // a moves to another address; the old pair stays dead, and a restart on
  // both sides finds the new one.
  ASSERT_FALSE(hosts->readdress(true, asio::ip::make_address("10.77.41.3")));
  ASSERT_FALSE(hosts->setLinkUp(hosts->b(), true));
  std::this_thread::sleep_for(300ms);  // the old pair stays silent
  EXPECT_EQ(p.pa.states().back(), ConnectionState::Failed);
  p.a->restart();
  p.b->restart();
  ca = p.a->localCredentials(), cb = p.b->localCredentials();
  p.a->setRemoteCredentials(cb.ufrag, cb.pwd);
  p.b->setRemoteCredentials(ca.ufrag, ca.pwd);
  ASSERT_FALSE(hosts->runIn(hosts->a(), [&] { p.a->gather(); }));
  ASSERT_FALSE(hosts->runIn(hosts->b(), [&] { p.b->gather(); }));
  ASSERT_TRUE(p.pa.waitState(ConnectionState::Connected, 5s));
  ASSERT_TRUE(p.pb.waitState(ConnectionState::Connected, 5s));
  EXPECT_EQ(p.a->selectedPair()->local.address, hosts->a().address);
  EXPECT_EQ(p.b->selectedPair()->remote.address, hosts->a().address);
  ASSERT_TRUE(p.b->send(std::vector<uint8_t>{0x17, 2}));
  ASSERT_TRUE(p.pa.waitPackets(1, 2s));
}

}  // namespace
}  // namespace quillon::rtc::ice
