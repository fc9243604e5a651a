/*
 * Checks the JSON form of Signal and of the send envelope. encodeSignal writes keys in a fixed
 * order, leaves out empty optional fields and refuses invalid UTF-8. decodeSignal ignores unknown
 * keys, accepts nulls and refuses values of the wrong JSON type. encodeSendRequest embeds the
 * payload string as JSON rather than as a quoted string. Each function returns an Error that is
 * false on success.
 */
#include "core/signaling/signal.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(SignalJSON, OmitsEmptyFieldsButNeverTypeToAndFrom) {
  std::string out;
  ASSERT_FALSE(encodeSignal(Signal{}, &out));
  // An empty Signal still carries type, to and from as empty strings.
  EXPECT_EQ(out, R"({"type":"","to":"","from":""})");

  Signal s;
  s.Type = "offer";
  s.SDP = SessionDescription{"offer", "v=0\r\n"};
  s.Candidates = {{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt}};
  s.To = "host_t00";
  s.From = "cli_t00";
  s.V = 2;
  s.Session = "abc";
  s.ICERestart = true;
  s.Peer = "cli";
  ASSERT_FALSE(encodeSignal(s, &out));
  EXPECT_EQ(out,
            R"({"type":"offer","sdp":{"type":"offer","sdp":"v=0\r\n"},"candidates":[{"candidate":)"
            R"("candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,)"
            R"("usernameFragment":null}],"to":"host_t00","from":"cli_t00","v":2,"session":"abc",)"
            R"("ice_restart":true,"peer":"cli"})");

  Signal back;
  ASSERT_FALSE(decodeSignal(out, &back));
  EXPECT_EQ(back.Type, "offer");
  ASSERT_TRUE(back.SDP);
  EXPECT_EQ(back.SDP->sdp, "v=0\r\n");
  EXPECT_EQ(back.Candidates, s.Candidates);
  EXPECT_EQ(back.V, 2);
  EXPECT_EQ(back.Session, "abc");
  EXPECT_TRUE(back.ICERestart);
  EXPECT_EQ(back.Peer, "cli");
}

TEST(SignalJSON, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  Signal s;
  ASSERT_FALSE(decodeSignal(R"({"type":"reset","from":"a","extra":[1,2],"session":null})", &s));
  EXPECT_EQ(s.Type, "reset");
  EXPECT_EQ(s.From, "a");
  EXPECT_EQ(s.V, 0);
  // A JSON null document decodes without error and clears the fields left from the previous
  // decode.
  ASSERT_FALSE(decodeSignal("null", &s));
  EXPECT_EQ(s.Type, "");

  for (const char* bad :
       {R"({"type":5})", R"({"v":"2"})", R"({"v":2.5})", R"([1])",
        R"({"candidates":[{"sdpMLineIndex":70000}]})", R"({"sdp":"x"})", "{", ""}) {
    EXPECT_TRUE(decodeSignal(bad, &s)) << bad;
  }
}

TEST(SignalJSON, SendRequestEmbedsThePayloadAsJSON) {
  std::string out;
  ASSERT_FALSE(encodeSendRequest({"a\"b", "c", R"({"type":"offer","v":2})"}, &out));
  // The quote in "from" is escaped, and the payload is inlined as an object.
  EXPECT_EQ(out, R"({"from":"a\"b","to":"c","payload":{"type":"offer","v":2}})");
  // A payload that is not valid JSON makes the envelope fail.
  EXPECT_TRUE(encodeSendRequest({"a", "c", "not json"}, &out));
  Signal bad;
  bad.Type = "offer";
  bad.SDP = SessionDescription{"offer", "\xff\xfe"};
  EXPECT_TRUE(encodeSignal(bad, &out)) << "invalid UTF-8 must not be encoded";
}

}  // namespace
}  // namespace quillon
