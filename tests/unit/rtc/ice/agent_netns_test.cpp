// Two agents on two hosts (network namespaces of the test's own, joined by
// a veth link): they connect over the link, lose it, and get it back.
#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace quillon::rtc::ice
