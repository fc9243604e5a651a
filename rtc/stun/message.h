// STUN messages (RFC 8489): the header, the attributes ICE and TURN use,
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT.
//
// Parsing is strict: it never reads past the buffer and refuses a malformed
// message with an error that says what is wrong.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon::rtc::stun {

using Bytes = std::span<const uint8_t>;
using Endpoint = asio::ip::udp::endpoint;  // an address and a port

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  binding = 0x001,
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  createPermission = 0x008,
  channelBind = 0x009,
};

enum class Class : uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace attr {
constexpr uint16_t mappedAddress = 0x0001;
constexpr uint16_t username = 0x0006;
constexpr uint16_t messageIntegrity = 0x0008;
constexpr uint16_t errorCode = 0x0009;
constexpr uint16_t unknownAttributes = 0x000A;
constexpr uint16_t channelNumber = 0x000C;
constexpr uint16_t lifetime = 0x000D;
constexpr uint16_t xorPeerAddress = 0x0012;
constexpr uint16_t data = 0x0013;
constexpr uint16_t realm = 0x0014;
constexpr uint16_t nonce = 0x0015;
constexpr uint16_t xorRelayedAddress = 0x0016;
constexpr uint16_t requestedTransport = 0x0019;
constexpr uint16_t xorMappedAddress = 0x0020;
constexpr uint16_t priority = 0x0024;
constexpr uint16_t useCandidate = 0x0025;
constexpr uint16_t software = 0x8022;
constexpr uint16_t fingerprint = 0x8028;
constexpr uint16_t iceControlled = 0x8029;
constexpr uint16_t iceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

class Message {
 public:
  Method method = Method::binding;
  Class cls = Class::request;
  TransactionId transactionId{};
  std::vector<Attribute> attributes;

  // A message with a fresh random transaction id.
  static Message make(Method m, Class c);
  // A response (success or error) to req: same method and transaction id.
  static Message responseTo(const Message& req, Class c);

  // Parses one message that fills the whole buffer. Attributes after
  // MESSAGE-INTEGRITY other than FINGERPRINT are ignored, as the standard says.
  static Error parse(Bytes data, Message& out);

  // The wire form; with a key, MESSAGE-INTEGRITY is appended, then
  // FINGERPRINT when asked for.
  std::vector<uint8_t> encode(std::string_view integrityKey = {}, bool fingerprint = false) const;

  // Checks MESSAGE-INTEGRITY against key (for a parsed message); an error when
  // it is missing or wrong.
  Error verifyIntegrity(std::string_view key) const;
  // Whether a parsed message carried a FINGERPRINT (it was checked by parse).
  bool hasFingerprint() const { return fingerprintChecked_; }

  const Attribute* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }

  void add(uint16_t type, Bytes value);
  void addString(uint16_t type, std::string_view s);
  void addU32(uint16_t type, uint32_t v);
  void addU64(uint16_t type, uint64_t v);
  void addXorAddress(uint16_t type, const Endpoint& ep);
  void addErrorCode(int code, std::string_view reason);

  std::optional<std::string> getString(uint16_t type) const;
  std::optional<uint32_t> getU32(uint16_t type) const;
  std::optional<uint64_t> getU64(uint16_t type) const;
  Error getXorAddress(uint16_t type, Endpoint& out) const;
  Error getAddress(uint16_t type, Endpoint& out) const;  // plain MAPPED-ADDRESS
  // ERROR-CODE as code (300..699) and reason; an error when absent or malformed.
  Error getErrorCode(int& code, std::string& reason) const;

 private:
  std::vector<uint8_t> raw_;    // the parsed bytes
  size_t integrityOffset_ = 0;  // where MESSAGE-INTEGRITY starts; 0 = none
  bool fingerprintChecked_ = false;
};

// A quick test for the STUN header form, used to tell STUN from other
// packets on a shared socket (RFC 7983): first two bits zero, the magic
// cookie, and a length that matches.
bool looksLikeStun(Bytes data);

// The long-term credential key: MD5(username ":" realm ":" password).
std::string longTermKey(std::string_view username, std::string_view realm,
                        std::string_view password);

}  // namespace quillon::rtc::stun
