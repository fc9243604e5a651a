/*
 * Checks the STUN message codec against the published sample vectors, then round trips messages it
 * builds itself, refuses malformed input with specific reasons, tests long-term credential keys
 * and integrity checks, and runs a seeded mutation loop. Message::parse and verifyIntegrity return
 * an Error that is empty on success, so a matching password shows up as EXPECT_FALSE. hex() turns
 * the spaced vector text into bytes before any test runs.
 */
#include "rtc/stun/message.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/stun_input.h"

namespace quillon::rtc::stun {
namespace {

// Keeps only hex digits and reads them in pairs, so "00 01" gives {0x00, 0x01}; a final unpaired
// digit is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 5769 2.1: a Binding request with USERNAME, integrity and fingerprint.
const auto kSampleRequest = hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");

// RFC 5769 2.2: the IPv4 response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const auto kSampleResponse = hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");

const char* kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunMessage, ParsesStandardVectors) {
  Message req;
  ASSERT_FALSE(Message::parse(kSampleRequest, req));
  EXPECT_EQ(req.method, Method::binding);
  EXPECT_EQ(req.cls, Class::request);
  EXPECT_EQ(req.getString(attr::username), "evtj:h6vY");
  EXPECT_EQ(req.getU32(attr::priority), 0x6e0001ffu);
  EXPECT_EQ(req.getU64(attr::iceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(req.hasFingerprint());
  // The correct password verifies, and an error means the HMAC did not match.
  EXPECT_FALSE(req.verifyIntegrity(kSamplePassword));
  EXPECT_TRUE(req.verifyIntegrity("wrong password"));

  Message resp;
  ASSERT_FALSE(Message::parse(kSampleResponse, resp));
  EXPECT_EQ(resp.cls, Class::success);
  Endpoint ep;
  ASSERT_FALSE(resp.getXorAddress(attr::xorMappedAddress, ep));
  EXPECT_EQ(ep, Endpoint(asio::ip::make_address("192.0.2.1"), 32853));
  EXPECT_FALSE(resp.verifyIntegrity(kSamplePassword));
}

TEST(StunMessage, EncodesWhatItParses) {
  // Runs once with IPv4 and once with IPv6, because the XOR of an address covers a different
  // number of bytes in each.
  for (const char* addr : {"10.77.1.2", "fd77::1:2"}) {
    Message m = Message::make(Method::binding, Class::success);
    m.addString(attr::username, "abcd:efgh");
    m.addXorAddress(attr::xorMappedAddress, Endpoint(asio::ip::make_address(addr), 4242));
    m.addErrorCode(487, "Role Conflict");
    m.addU64(attr::iceControlling, 0x0102030405060708ull);
    // Encoding with a password and the flag set gives a message whose integrity verifies with that
    // password and which carries a fingerprint, as the checks below require.
    auto wire = m.encode("secret", true);
    EXPECT_TRUE(looksLikeStun(wire));

    Message back;
    ASSERT_FALSE(Message::parse(wire, back));
    // A transaction id that survives the round trip shows the parser keeps the header bytes as
    // they were sent.
    EXPECT_EQ(back.transactionId, m.transactionId);
    EXPECT_EQ(back.cls, Class::success);
    Endpoint ep;
    ASSERT_FALSE(back.getXorAddress(attr::xorMappedAddress, ep));
    EXPECT_EQ(ep.address().to_string(), addr);
    EXPECT_EQ(ep.port(), 4242);
    int code = 0;
    std::string reason;
    ASSERT_FALSE(back.getErrorCode(code, reason));
    EXPECT_EQ(code, 487);
    EXPECT_EQ(reason, "Role Conflict");
    EXPECT_FALSE(back.verifyIntegrity("secret"));
    EXPECT_TRUE(back.hasFingerprint());
  }
}

TEST(StunMessage, RefusesMalformedWithReason) {
  auto truncatedAttr = kSampleRequest;
  // The existing comment explains the SOFTWARE length; this case gives the "runs past the end"
  // error.
  truncatedAttr[22] = 0x7f;  // SOFTWARE length far past the end
  auto badFingerprint = kSampleRequest;
  // Flipping the last bit changes the FINGERPRINT value, so the CRC no longer matches.
  badFingerprint.back() ^= 1;
  auto afterFingerprint = kSampleRequest;
  // Appends an empty 4-byte attribute after FINGERPRINT and raises the header length by 4 to
  // match, so only its position is wrong.
  for (uint8_t b : {0x00, 0x25, 0x00, 0x00}) afterFingerprint.push_back(b);
  afterFingerprint[3] += 4;
  auto badCookie = kSampleRequest;
  // Bytes 4 to 7 hold the magic cookie, and zeroing the first one breaks it.
  badCookie[4] = 0;
  auto shortLen = kSampleRequest;
  // Byte 3 is the low byte of the header's message length, so the header now claims 4 fewer bytes
  // than follow.
  shortLen[3] -= 4;

  struct Case {
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + 10), "shorter than"},
      {truncatedAttr, "runs past the end"},
      {badFingerprint, "FINGERPRINT mismatch"},
      {afterFingerprint, "after FINGERPRINT"},
      {badCookie, "magic cookie"},
      {shortLen, "does not match"},
  };
  for (const auto& c : cases) {
    Message m;
    Error err = Message::parse(c.bytes, m);
    ASSERT_TRUE(err) << c.reason;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
  }
}

TEST(StunMessage, LongTermKeyIsMd5OfTheCredentials) {
  // The long-term key is compared as 16 raw bytes, the size of an MD5 digest.
  EXPECT_EQ(longTermKey("user", "realm", "pass"),
            std::string(
                reinterpret_cast<const char*>(hex("8493fbc53ba582fb4c044c456bdc40eb").data()), 16));
  // A message signed with it verifies with it, and with nothing else.
  auto m = Message::make(Method::allocate, Class::request);
  m.addString(attr::realm, "realm");
  Message back;
  // Signed with the key of the right password, the message must verify with that key and fail with
  // the key of any other password.
  ASSERT_FALSE(Message::parse(m.encode(longTermKey("user", "realm", "pass")), back));
  EXPECT_FALSE(back.verifyIntegrity(longTermKey("user", "realm", "pass")));
  EXPECT_TRUE(back.verifyIntegrity(longTermKey("user", "realm", "wrong")));
}

// A changed byte under the HMAC: parse accepts the message (it has no
// fingerprint to catch it), the integrity check refuses it.
TEST(StunMessage, TamperedIntegrityIsRefused) {
  Message m;
  // Drops the 8-byte FINGERPRINT attribute at the end and lowers the header length by 8 to match.
  auto noFp = std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.end() - 8);
  noFp[3] -= 8;
  noFp[45] ^= 0x01;
  ASSERT_FALSE(Message::parse(noFp, m));
  EXPECT_TRUE(m.verifyIntegrity(kSamplePassword));
}

// Random mutations of valid messages: flips, truncations, splices and
// length-field edits must never crash or read out of bounds (run under the
// sanitizer builds), and what parses must survive a round trip.
TEST(StunMessage, SurvivesRandomMutations) {
  // A fixed seed makes every run see the same mutations.
  std::mt19937 rng(20261215);
  std::vector<std::vector<uint8_t>> seeds = {kSampleRequest, kSampleResponse};
  for (int i = 0; i < 200000; i++) {
    // Each round copies a seed, so mutations never accumulate across rounds.
    auto b = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 4);
    // The empty check stops the edits before any rng() % b.size() could divide by zero, because a
    // truncation can leave nothing.
    for (int e = 0; e < edits && !b.empty(); e++) {
      switch (rng() % 5) {
        case 0:
          b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:
          // Truncates to any length from 0 up to the full size.
          b.resize(rng() % (b.size() + 1));
          break;
        case 2:
          b[rng() % b.size()] = uint8_t(rng());
          break;
        case 3:
          b.insert(b.begin() + long(rng() % b.size()), uint8_t(rng()));
          break;
        case 4:
          // Bytes 2 and 3 are the header's length field; messages of 4 bytes or fewer are left
          // unchanged.
          if (b.size() > 4) b[2 + rng() % 2] = uint8_t(rng());  // the length field
          break;
      }
    }
    // Every mutated buffer, however broken, goes to the same stunInput routine.
    fuzz::stunInput(b.data(), b.size());
  }
}

}  // namespace
}  // namespace quillon::rtc::stun
