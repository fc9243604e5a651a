/*
 * Tests parsing and writing of the SDP data-channel section. One table of offers shaped like those
 * of several stacks is parsed, then written back with writeSdp and parsed again to check that the
 * fields survive. Separate tests check what parsing refuses, the exact lines written for an offer,
 * the DTLS role chosen from the remote a=setup, ICE restart detection, and SdpType names. parseSdp
 * and the related functions return an Error that is empty on success.
 */
#include "rtc/sdp/session_description.h"

#include <gtest/gtest.h>

namespace quillon::rtc {
namespace {

const char* kFp =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:"
    "08";

// Offers in the shapes the stacks we meet send them.
const std::string kChromium = std::string(
                                  "v=0\r\n"
                                  "o=- 4215775240449105457 2 IN IP4 127.0.0.1\r\n"
                                  "s=-\r\n"
                                  "t=0 0\r\n"
                                  "a=group:BUNDLE 0\r\n"
                                  "a=extmap-allow-mixed\r\n"
                                  "a=msid-semantic: WMS\r\n"
                                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                  "c=IN IP4 0.0.0.0\r\n"
                                  "a=ice-ufrag:a7Lq\r\n"
                                  "a=ice-pwd:OJ4fYyEe9bY0u5VgJkW1bV3p\r\n"
                                  "a=ice-options:trickle\r\n"
                                  "a=fingerprint:sha-256 ") +
                              kFp +
                              "\r\n"
                              "a=setup:actpass\r\n"
                              "a=mid:0\r\n"
                              "a=sctp-port:5000\r\n"
                              "a=max-message-size:262144\r\n";

// The very large max-message-size must come through unchanged from peerMaxMessageSize.
const std::string kFirefox =
    std::string(
        "v=0\r\n"
        "o=mozilla...THIS_IS_SDPARTA-99.0 6530512290000212223 0 IN IP4 0.0.0.0\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=fingerprint:sha-256 ") +
    kFp +
    "\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendrecv\r\n"
    "a=ice-pwd:0a3b1ac3c5e1a0ad7a8ee4e8e1d0cbf6\r\n"
    "a=ice-ufrag:5e2ee4c6\r\n"
    "a=mid:0\r\n"
    "a=setup:actpass\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:1073741823\r\n";

// The older form: the m-line names port 5000 and carries an a=sctpmap line instead of a=sctp-port,
// with one candidate and no trickle option, so it parses with legacySctp set.
const std::string kAiortc = std::string(
                                "v=0\r\n"
                                "o=- 3846112392 3846112392 IN IP4 0.0.0.0\r\n"
                                "s=-\r\n"
                                "t=0 0\r\n"
                                "a=group:BUNDLE 0\r\n"
                                "a=msid-semantic:WMS *\r\n"
                                "m=application 50312 DTLS/SCTP 5000\r\n"
                                "c=IN IP4 10.0.0.1\r\n"
                                "a=mid:0\r\n"
                                "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
                                "a=max-message-size:65536\r\n"
                                "a=candidate:0f2b3 1 udp 2130706431 10.0.0.1 50312 typ host\r\n"
                                "a=end-of-candidates\r\n"
                                "a=ice-ufrag:Xk2d\r\n"
                                "a=ice-pwd:n8vDqzKbgWxJ0GfWmE3yQ2\r\n"
                                "a=fingerprint:sha-256 ") +
                            kFp +
                            "\r\n"
                            "a=setup:actpass\r\n";

// Lines end in a bare "\n", so the parser must accept LF-only descriptions; it has no
// max-message-size line.
const std::string kPion = std::string(
                              "v=0\n"
                              "o=- 7391416738052539102 1700000000 IN IP4 0.0.0.0\n"
                              "s=-\n"
                              "t=0 0\n"
                              "a=fingerprint:sha-256 ") +
                          kFp +
                          "\n"
                          "a=extmap-allow-mixed\n"
                          "a=group:BUNDLE 0\n"
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                          "c=IN IP4 0.0.0.0\n"
                          "a=setup:active\n"
                          "a=mid:0\n"
                          "a=sendrecv\n"
                          "a=sctp-port:5000\n"
                          "a=ice-ufrag:rMlbNvQzYcLdXkHf\n"
                          "a=ice-pwd:QnVlYkqUzJwXhTeRcFaGpMsDoLiBy\n";

// A browser offer with audio first: the application section is found behind it.
const std::string kWithAudio = std::string(
                                   "v=0\r\n"
                                   "o=- 1 1 IN IP4 127.0.0.1\r\n"
                                   "s=-\r\nt=0 0\r\n"
                                   "a=group:BUNDLE a d\r\n"
                                   "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                                   "a=mid:a\r\n"
                                   "a=ice-ufrag:audio\r\n"
                                   "a=ice-pwd:audiopasswordaudiopassword\r\n"
                                   "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                   "a=ice-ufrag:data\r\n"
                                   "a=ice-pwd:datapassworddatapassword\r\n"
                                   "a=fingerprint:SHA-256 ") +
                               kFp +
                               "\r\n"
                               "a=setup:passive\r\n"
                               "a=mid:d\r\n"
                               "a=sctp-port:5001\r\n";

// Holds the values expected from one offer. maxMessage is what peerMaxMessageSize gives,
// candidates is the number of candidate lines, and legacy and trickle are the expected flags.
struct ParseCase {
  const char* name;
  const std::string* text;
  std::string ufrag;
  std::string setup;
  uint16_t sctpPort;
  size_t maxMessage;
  bool legacy;
  bool trickle;
  size_t candidates;
  std::string mid;
};

class SdpParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SdpParseTest, ReadsTheDataChannelSection) {
  const ParseCase& c = GetParam();
  SessionDescription d;
  // On failure the offer is parsed a second time only to print the error message.
  ASSERT_FALSE(parseSdp(*c.text, &d)) << parseSdp(*c.text, &d).message();
  EXPECT_EQ(d.iceUfrag, c.ufrag);
  EXPECT_FALSE(d.icePwd.empty());
  EXPECT_EQ(d.setup, c.setup);
  EXPECT_EQ(d.fingerprint.value, kFp);
  EXPECT_EQ(d.sctpPort, c.sctpPort);
  // Offers without a max-message-size line (Pion, AudioFirst) must give 65536 here.
  EXPECT_EQ(peerMaxMessageSize(d), c.maxMessage);
  EXPECT_EQ(d.legacySctp, c.legacy);
  EXPECT_EQ(d.trickle, c.trickle);
  EXPECT_EQ(d.candidates.size(), c.candidates);
  EXPECT_EQ(d.mid, c.mid);
  // Every offer in the table has an a=group:BUNDLE line.
  EXPECT_TRUE(d.bundle);

  // What we write reads back the same.
  SessionDescription again;
  ASSERT_FALSE(parseSdp(writeSdp(d), &again));
  EXPECT_EQ(again.iceUfrag, d.iceUfrag);
  EXPECT_EQ(again.icePwd, d.icePwd);
  EXPECT_EQ(again.fingerprint.value, d.fingerprint.value);
  EXPECT_EQ(again.setup, d.setup);
  EXPECT_EQ(again.sctpPort, d.sctpPort);
  // The round trip compares the raw field, not the peerMaxMessageSize default derived from it.
  EXPECT_EQ(again.maxMessageSize, d.maxMessageSize);
  EXPECT_EQ(again.legacySctp, d.legacySctp);
  EXPECT_EQ(again.candidates, d.candidates);
  EXPECT_EQ(again.mid, d.mid);
}

// In AudioFirst, the ufrag "data", setup "passive", port 5001 and mid "d" all come from the
// application section, not the audio one in front of it.
INSTANTIATE_TEST_SUITE_P(
    Stacks, SdpParseTest,
    ::testing::Values(
        ParseCase{"Chromium", &kChromium, "a7Lq", "actpass", 5000, 262144, false, true, 0, "0"},
        ParseCase{"Firefox", &kFirefox, "5e2ee4c6", "actpass", 5000, 1073741823, false, true, 0,
                  "0"},
        ParseCase{"Aiortc", &kAiortc, "Xk2d", "actpass", 5000, 65536, true, false, 1, "0"},
        ParseCase{"Pion", &kPion, "rMlbNvQzYcLdXkHf", "active", 5000, 65536, false, false, 0, "0"},
        ParseCase{"AudioFirst", &kWithAudio, "data", "passive", 5001, 65536, false, false, 0, "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpTest, RefusesDescriptionsWithoutWhatTheConnectionNeeds) {
  // Copies the text line by line, ending each line at its '\n', and drops every line that starts
  // with drop.
  auto without = [](const std::string& text, const std::string& drop) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at + 1);
      // rfind with position 0 tests only for a prefix, so "a=ice-pwd" would also drop
      // "a=ice-pwdx".
      if (line.rfind(drop, 0) != 0) out += line;
      at = nl + 1;
    }
    return out;
  };
  struct Case {
    std::string text;
    std::string want;
  };
  std::string rejected = kChromium;
  // 15 is the length of "m=application 9"; port 0 marks the section as rejected.
  rejected.replace(rejected.find("m=application 9"), 15, "m=application 0");
  const Case cases[] = {
      {without(kChromium, "a=ice-ufrag"), "ICE credentials"},
      {without(kChromium, "a=ice-pwd"), "ICE credentials"},
      {without(kChromium, "a=fingerprint"), "fingerprint"},
      {without(kChromium, "m=application"), "no data channel"},
      {without(kChromium, "v=0"), "v=0"},
      {rejected, "rejected"},
      {kChromium + "a=sctp-port:fifty\r\n", "sctp-port"},
      {kChromium + "garbage\r\n", "not of the form"},
      {"", "v=0"},
  };
  for (const Case& c : cases) {
    SessionDescription d;
    Error err = parseSdp(c.text, &d);
    // Each case must fail, and its message must contain the expected words.
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST(SdpTest, WritesOurOfferForm) {
  SessionDescription d;
  d.iceUfrag = "uf";
  d.icePwd = "pw";
  d.fingerprint = {"sha-256", kFp};
  d.setup = "actpass";
  // sctpPort and mid are left at their defaults; the expected output shows they are written as
  // 5000 and 0.
  d.maxMessageSize = 262144;
  d.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  std::string s = writeSdp(d);
  for (const char* want :
       {"v=0\r\n", "a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "a=ice-options:trickle\r\n", "a=setup:actpass\r\n", "a=sctp-port:5000\r\n",
        "a=max-message-size:262144\r\n",
        "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want;
  }
  // The legacy flag switches the m-line to DTLS/SCTP with a port and adds the sctpmap line.
  d.legacySctp = true;
  s = writeSdp(d);
  EXPECT_NE(s.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos);
  EXPECT_NE(s.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos);
}

TEST(SdpTest, DtlsRoleFollowsTheRemoteSetup) {
  struct Case {
    bool offerer;
    const char* remote;
    bool ok;
    DtlsRole role;
  };
  // As answerer, a remote actpass or passive makes us the client and a remote active makes us the
  // server. As offerer, the answer must pick active or passive, so actpass and anything unknown
  // are errors.
  const Case cases[] = {
      {false, "actpass", true, DtlsRole::Client},  {false, "passive", true, DtlsRole::Client},
      {false, "active", true, DtlsRole::Server},   {true, "active", true, DtlsRole::Server},
      {true, "passive", true, DtlsRole::Client},   {true, "actpass", false, DtlsRole::Client},
      {true, "holdconn", false, DtlsRole::Client},
  };
  for (const Case& c : cases) {
    // Starts with a known value, because the role is compared only when the call succeeds.
    DtlsRole role = DtlsRole::Client;
    Error err = dtlsRoleFromSetup(c.offerer, c.remote, &role);
    EXPECT_EQ(!err, c.ok) << c.remote;
    if (c.ok) {
      EXPECT_EQ(role, c.role) << c.remote;
    }
  }
}

TEST(SdpTest, AnIceRestartOfferKeepsDtlsAndSctpButChangesCredentials) {
  SessionDescription first, restart;
  ASSERT_FALSE(parseSdp(kChromium, &first));
  std::string text = kChromium;
  // Changes only the ICE ufrag and the 24-character password, leaving the fingerprint and SCTP
  // port as they were.
  text.replace(text.find("a7Lq"), 4, "Zq9w");
  text.replace(text.find("OJ4fYyEe9bY0u5VgJkW1bV3p"), 24, "p0S1X8bWmTq3Lk2NcVf7HdJe");
  ASSERT_FALSE(parseSdp(text, &restart));
  EXPECT_TRUE(iceRestarted(first, restart));
  EXPECT_EQ(restart.fingerprint.value, first.fingerprint.value);
  EXPECT_EQ(restart.sctpPort, first.sctpPort);
  // The same description compared with itself is not a restart.
  EXPECT_FALSE(iceRestarted(first, first));
}

TEST(SdpTest, TypesHaveTheirW3cNames) {
  SdpType t;
  ASSERT_FALSE(parseSdpType("answer", &t));
  EXPECT_EQ(t, SdpType::Answer);
  EXPECT_STREQ(toString(SdpType::Offer), "offer");
  // "pranswer" is refused, so parsing it returns an error.
  EXPECT_TRUE(parseSdpType("pranswer", &t));
}

}  // namespace
}  // namespace quillon::rtc
