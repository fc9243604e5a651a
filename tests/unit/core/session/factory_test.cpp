/*
 * Tests the functions that turn App settings into peer connection settings: STUN URL
 * normalization, the ICE server list, engine defaults for unset values, and the ICE address
 * exclude filter. The servers helper builds a PeerConnectionConfig from an App and optional
 * fetched TURN credentials, and returns only its ICE server list.
 */
#include "core/session/factory.h"

#include <gtest/gtest.h>

#include "core/app/app.h"

namespace quillon {
namespace {

TEST(Factory, NormalizesSTUNURLs) {
  struct Case {
    // Entries are trimmed and blanks dropped, and stun: is prefixed unless the entry starts with
    // lowercase stun:, stuns:, turn: or turns:.
    std::vector<std::string> in, want;
  } cases[] = {
      {{" host:3478 ", "", "turns:host:5349"}, {"stun:host:3478", "turns:host:5349"}},
      {{"stun:a:1", "stuns:b:2", "turn:c:3"}, {"stun:a:1", "stuns:b:2", "turn:c:3"}},
      {{"STUN:a:1"}, {"stun:STUN:a:1"}},  // schemes are case-sensitive
      {{"  ", "\t"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSTUNURLs(c.in), c.want);
}

std::vector<rtc::ice::Server> servers(const App& a, const turnCreds* creds = nullptr) {
  rtc::PeerConnectionConfig c;
  // EXPECT in a helper records a failure without returning early, so callers still get a list.
  EXPECT_FALSE(peerConnectionConfig(a, creds, &c));
  return c.iceServers;
}

TEST(Factory, BuildsAtMostOneSTUNAndOneTURNEntry) {
  App a;
  auto unset = servers(a);
  ASSERT_EQ(unset.size(), 1u);  // never set: the default STUN server
  ASSERT_EQ(unset[0].urls.size(), 1u);
  EXPECT_TRUE(unset[0].urls[0].starts_with("stun:"));

  // A set but empty list means no STUN at all, unlike an unset list.
  a.STUNURLs = std::vector<std::string>{};
  EXPECT_TRUE(servers(a).empty());

  // With STUN off, fetched credentials alone form the single TURN entry.
  turnCreds fetched{{"turn:t:3478"}, "u", "p", {}};
  auto withCreds = servers(a, &fetched);
  ASSERT_EQ(withCreds.size(), 1u);
  EXPECT_EQ(withCreds[0].urls, fetched.urls);
  EXPECT_EQ(withCreds[0].username, "u");
  EXPECT_EQ(withCreds[0].credential, "p");

  // s:1 has no known scheme and becomes stun:s:1, and the turns: URL stays in the first entry,
  // which carries no username.
  a.STUNURLs = std::vector<std::string>{"s:1", "turns:x:5349"};
  a.TurnURLs = {"turn:static:3478"};
  a.TurnUsername = "su";
  a.TurnCredential = "sp";
  auto both = servers(a, &fetched);  // static TURN wins over fetched credentials
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].urls, (std::vector<std::string>{"stun:s:1", "turns:x:5349"}));
  EXPECT_TRUE(both[0].username.empty());
  EXPECT_EQ(both[1].urls, a.TurnURLs);
  EXPECT_EQ(both[1].username, "su");
  EXPECT_EQ(both[1].credential, "sp");
}

TEST(Factory, AppliesEngineDefaultsOnlyForUnsetValues) {
  App a;
  a.STUNURLs = std::vector<std::string>{};
  rtc::PeerConnectionConfig c;
  ASSERT_FALSE(peerConnectionConfig(a, nullptr, &c));
  // Unset values get these engine defaults, and loopback, the address filter and the TCP mux stay
  // off.
  EXPECT_EQ(c.sctp.rtoMax, 1500ms);
  EXPECT_EQ(c.sctp.minCwnd, 48000u);
  EXPECT_EQ(c.sctp.fastRtxWnd, 48000u);
  EXPECT_EQ(c.sctp.cwndCAStep, 14400u);
  EXPECT_EQ(c.iceDisconnectedTimeout, 5s);
  EXPECT_EQ(c.iceFailedTimeout, 15s);
  EXPECT_EQ(c.iceKeepaliveInterval, 2s);
  EXPECT_FALSE(c.includeLoopback);
  EXPECT_FALSE(c.addressFilter);
  EXPECT_FALSE(c.tcpMux);

  // Each value set on the App replaces its default.
  a.SCTPRTOMax = 200ms;
  a.SCTPMinCwnd = 1000;
  a.SCTPFastRtxWnd = 2000;
  a.SCTPCwndCAStep = 3000;
  a.ICEDisconnectedTimeout = 1s;
  a.ICEFailedTimeout = 2s;
  a.ICEKeepaliveInterval = 300ms;
  a.includeLoopbackICE = true;
  ASSERT_FALSE(peerConnectionConfig(a, nullptr, &c));
  EXPECT_EQ(c.sctp.rtoMax, 200ms);
  EXPECT_EQ(c.sctp.minCwnd, 1000u);
  EXPECT_EQ(c.sctp.fastRtxWnd, 2000u);
  EXPECT_EQ(c.sctp.cwndCAStep, 3000u);
  EXPECT_EQ(c.iceDisconnectedTimeout, 1s);
  EXPECT_EQ(c.iceFailedTimeout, 2s);
  EXPECT_EQ(c.iceKeepaliveInterval, 300ms);
  EXPECT_TRUE(c.includeLoopback);
}

TEST(Factory, ExcludesListedAddressesAndRefusesABadList) {
  App a;
  a.ICEExcludeIPs = {"10.0.0.0/8", " fd00::2 "};
  rtc::ice::AddressFilter f;
  ASSERT_FALSE(iceIPFilter(a, &f));
  ASSERT_TRUE(f);
  // A filter result of false excludes the address; IPv4-mapped IPv6 addresses are matched against
  // IPv4 ranges, and the trimmed IPv6 entry excludes only that exact address.
  EXPECT_FALSE(f(asio::ip::make_address("10.1.2.3")));
  EXPECT_FALSE(f(asio::ip::make_address("::ffff:10.1.2.3")));
  EXPECT_FALSE(f(asio::ip::make_address("fd00::2")));
  EXPECT_TRUE(f(asio::ip::make_address("192.168.1.5")));
  EXPECT_TRUE(f(asio::ip::make_address("fd00::3")));

  // An entry that is neither a CIDR nor an address fails the whole filter, and peer connection and
  // UDP mux creation return the same error.
  a.ICEExcludeIPs = {"intranet"};
  Error err = iceIPFilter(a, &f);
  EXPECT_EQ(err.message(), "ice exclude list: \"intranet\" is neither a CIDR nor an IP address");
  std::shared_ptr<rtc::PeerConnection> pc;
  EXPECT_EQ(newPeerConnectionWith(a, nullptr, &pc).message(), err.message());
  // The peer connection is not created when the filter fails.
  EXPECT_FALSE(pc);
  std::shared_ptr<rtc::ice::UdpMux> mux;
  EXPECT_EQ(newICEUDPMux(a, 0, &mux).message(), err.message());
}

}  // namespace
}  // namespace quillon
