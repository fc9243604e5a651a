/*
 * Checks parsing and printing of ICE candidate lines. It covers exact round trips for host,
 * server-reflexive, relay and TCP candidates, and the browser form with extra fields. It also
 * covers refusals whose messages name the fault and the priority order of candidate types.
 */
#include "rtc/ice/candidate.h"

#include <gtest/gtest.h>

namespace quillon::rtc::ice {
namespace {

TEST(Candidate, ParsesAndPrintsTheAttributeForm) {
  const char* texts[] = {
      "candidate:1 1 udp 2130706431 10.77.0.1 50000 typ host",
      "candidate:842163049 1 udp 1677729535 10.77.0.9 61000 typ srflx raddr 10.77.0.1 rport 50000",
      "candidate:3 1 tcp 1518280447 fd77::1 9 typ host tcptype active",
      "candidate:4 1 tcp 1518214911 10.77.0.1 443 typ host tcptype passive",
      "candidate:5 1 udp 16777215 10.77.0.5 3478 typ relay raddr 10.77.0.9 rport 61000",
  };
  // toString must reproduce each text character for character, so field order and the raddr, rport
  // and tcptype spellings are fixed.
  for (const char* text : texts) {
    Candidate c;
    ASSERT_FALSE(Candidate::parse(text, c)) << text;
    EXPECT_EQ(c.toString(), text);
  }
}

TEST(Candidate, ReadsBrowserExtensions) {
  Candidate c;
  // An a= prefix, an upper-case transport and trailing extension pairs must all be accepted.
  ASSERT_FALSE(Candidate::parse(
      "a=candidate:2 1 UDP 2122260223 fd77::2 40000 typ prflx raddr :: rport 0 generation 0 "
      "ufrag abcd network-id 1 network-cost 10",
      c));
  EXPECT_EQ(c.protocol, Protocol::udp);
  EXPECT_EQ(c.type, CandidateType::prflx);
  EXPECT_EQ(c.address, asio::ip::make_address("fd77::2"));
  EXPECT_EQ(c.port, 40000);
  EXPECT_EQ(c.priority, 2122260223u);
}

TEST(Candidate, RefusesMalformedWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"candidate:1 1 udp 1 10.77.0.1 5000", "at least 8"},
      {"candidate:1 1 sctp 1 10.77.0.1 5000 typ host", "transport"},
      {"candidate:1 1 udp 1 a1b2.local 5000 typ host", "mDNS"},
      {"candidate:1 1 udp 1 10.77.0.1 70000 typ host", "port"},
      {"candidate:1 1 udp 1 10.77.0.1 5000 type host", "\"typ\""},
      {"candidate:1 1 udp 1 10.77.0.1 5000 typ nat", "type"},
      {"candidate:1 1 tcp 1 10.77.0.1 5000 typ host", "without tcptype"},
      {"candidate:1 1 tcp 1 10.77.0.1 5000 typ host tcptype sideways", "tcptype"},
      {"candidate:1 0 udp 1 10.77.0.1 5000 typ host", "component"},
      {"candidate:f@o 1 udp 1 10.77.0.1 5000 typ host", "foundation"},
      {"candidate:1 1 udp 1 10.77.0.1 5000 typ srflx raddr nowhere rport 1", "raddr"},
      {"candidate:1 1 udp 1 10.77.0.1 5000 typ host generation", "no value"},
  };
  for (const auto& c : cases) {
    Candidate out;
    Error err = Candidate::parse(c.text, out);
    ASSERT_TRUE(err) << c.text;
    // Each error message must contain the expected fragment, so rewording a message can break this
    // test.
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
  }
}

TEST(Candidate, PriorityFollowsTypeAndLocalPreference) {
  // 2130706431 is 126·2^24 + 65535·2^8 + 255: a host type preference of 126, the top local
  // preference, and the component term for component 1.
  EXPECT_EQ(candidatePriority(CandidateType::host, 65535), 2130706431u);
  // Even the lowest local preference of a higher type must beat the highest of the next type down,
  // so the type decides first.
  EXPECT_GT(candidatePriority(CandidateType::prflx, 0),
            candidatePriority(CandidateType::srflx, 65535));
  EXPECT_GT(candidatePriority(CandidateType::srflx, 0),
            candidatePriority(CandidateType::relay, 65535));
}

}  // namespace
}  // namespace quillon::rtc::ice
