/*
 * Encodes and parses STUN messages and their attributes, with MESSAGE-INTEGRITY as an HMAC-SHA1
 * and FINGERPRINT as a CRC-32 over the bytes before each. parse checks the header and walks the
 * attributes, keeping the raw bytes and the offset of MESSAGE-INTEGRITY so that verifyIntegrity
 * can recompute the HMAC later; FINGERPRINT is checked during parse itself. encode writes the
 * header and the listed attributes, then appends the two trailers itself. Multi-byte fields are
 * big-endian, and address attributes are XORed with the magic cookie and the transaction id.
 */
#include "rtc/stun/message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "base/random.h"

namespace quillon::rtc::stun {
namespace {

// crc() XORs this into every FINGERPRINT value, both when writing and when checking.
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 20;  // HMAC-SHA1

// Big-endian; callers check lengths before reading.
uint16_t rd16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void wr16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void wr32(std::vector<uint8_t>& b, uint32_t v) {
  wr16(b, uint16_t(v >> 16));
  wr16(b, uint16_t(v));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The 14-bit message type interleaves the method bits with the two class bits.
uint16_t messageType(Method m, Class c) {
  // The method bits fill the gaps around the class bits at positions 4 and 8: a binding request is
  // 0x0001, a binding success 0x0101 and a binding error 0x0111.
  auto mv = uint16_t(m), cv = uint16_t(c);
  return uint16_t((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) | ((cv & 1) << 4) |
                  ((cv & 2) << 7));
}
void splitType(uint16_t t, Method& m, Class& c) {
  // Reverses messageType; for example, 0x0101 gives binding with class 2 (success).
  m = Method((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
  c = Class(((t >> 4) & 1) | ((t >> 7) & 2));
}

std::array<uint8_t, kIntegritySize> hmacSha1(std::string_view key, const uint8_t* data, size_t n) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data, n, out.data(), &len);
  return out;
}

uint32_t crc(const uint8_t* data, size_t n) {
  // crc32(0, nullptr, 0) is zlib's starting value, so this is the plain CRC-32 of the bytes, then
  // XORed with kFingerprintXor.
  return uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(n))) ^ kFingerprintXor;
}

// The length field holds n unpadded while the value is zero-padded to 4, so each attribute stays
// 4-aligned after the 20-byte header. For example, n = 5 writes 4 + 5 + 3 bytes.
void appendAttribute(std::vector<uint8_t>& b, uint16_t type, const uint8_t* v, size_t n) {
  wr16(b, type);
  wr16(b, uint16_t(n));
  b.insert(b.end(), v, v + n);
  while (b.size() % 4) b.push_back(0);
}

// Sets the header length field to cover everything up to `end`.
void setLength(std::vector<uint8_t>& b, size_t end) {
  put16(b.data() + 2, uint16_t(end - 20));
}

}  // namespace

Message Message::make(Method m, Class c) {
  Message msg;
  msg.method = m;
  msg.cls = c;
  cryptoRandomBytes(msg.transactionId.data(), msg.transactionId.size());
  return msg;
}

Message Message::responseTo(const Message& req, Class c) {
  Message msg;
  msg.method = req.method;
  msg.cls = c;
  msg.transactionId = req.transactionId;
  return msg;
}

bool looksLikeStun(Bytes d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && rd32(d.data() + 4) == kMagicCookie &&
         rd16(d.data() + 2) % 4 == 0 && size_t(rd16(d.data() + 2)) + kHeaderSize == d.size();
}

Error Message::parse(Bytes d, Message& out) {
  if (d.size() < kHeaderSize)
    return errorf("stun: message of {} bytes is shorter than a header", d.size());
  if ((d[0] & 0xC0) != 0) return errorf("stun: first two bits are not zero");
  if (rd32(d.data() + 4) != kMagicCookie) return errorf("stun: no magic cookie");
  size_t len = rd16(d.data() + 2);
  if (len % 4) return errorf("stun: length {} is not a multiple of 4", len);
  if (len + kHeaderSize != d.size())
    return errorf("stun: length field {} does not match the {} bytes after the header", len,
                  d.size() - kHeaderSize);

  Message m;
  splitType(rd16(d.data()), m.method, m.cls);
  std::memcpy(m.transactionId.data(), d.data() + 8, 12);
  size_t off = kHeaderSize;
  bool afterIntegrity = false;
  while (off < d.size()) {
    if (d.size() - off < 4) return errorf("stun: truncated attribute header at offset {}", off);
    uint16_t type = rd16(d.data() + off);
    size_t alen = rd16(d.data() + off + 2);
    // The value length is rounded up to 4 (5 gives 8), and the padding must lie inside the buffer
    // too.
    size_t padded = (alen + 3) & ~size_t(3);
    if (padded > d.size() - off - 4)
      return errorf("stun: attribute 0x{:04x} of length {} runs past the end", type, alen);
    const uint8_t* v = d.data() + off + 4;
    if (type == attr::fingerprint) {
      if (alen != 4) return errorf("stun: FINGERPRINT of length {}", alen);
      // FINGERPRINT must be last. Its CRC covers all bytes before it, header included, with the
      // header length already counting it, as encode computes it.
      if (off + 8 != d.size()) return errorf("stun: attribute after FINGERPRINT");
      if (rd32(v) != crc(d.data(), off)) return errorf("stun: FINGERPRINT mismatch");
      m.fingerprintChecked_ = true;
    } else if (type == attr::messageIntegrity && !afterIntegrity) {
      if (alen != kIntegritySize) return errorf("stun: MESSAGE-INTEGRITY of length {}", alen);
      m.integrityOffset_ = off;
      afterIntegrity = true;
    }
    // After MESSAGE-INTEGRITY, only that attribute itself is kept. FINGERPRINT is never stored;
    // hasFingerprint reports it instead.
    bool kept = !afterIntegrity || off == m.integrityOffset_;
    if (kept && type != attr::fingerprint)
      m.attributes.push_back({type, std::vector<uint8_t>(v, v + alen)});
    off += 4 + padded;
  }
  // verifyIntegrity needs the bytes exactly as received.
  m.raw_.assign(d.begin(), d.end());
  out = std::move(m);
  return {};
}

std::vector<uint8_t> Message::encode(std::string_view key, bool fingerprint) const {
  std::vector<uint8_t> b;
  b.reserve(64);
  wr16(b, messageType(method, cls));
  wr16(b, 0);
  wr32(b, kMagicCookie);
  b.insert(b.end(), transactionId.begin(), transactionId.end());
  for (const auto& a : attributes) {
    // The two trailers are written only below, so copies held in the list are never doubled.
    if (a.type == attr::messageIntegrity || a.type == attr::fingerprint) continue;
    appendAttribute(b, a.type, a.value.data(), a.value.size());
  }
  if (!key.empty()) {
    size_t at = b.size();
    // Each trailer covers a header whose length already counts it, so the length is patched first.
    // For example, a header plus one 5-byte attribute is 32 bytes: the length becomes 36 before
    // the HMAC over those 32 bytes, and the buffer grows to 56. The length then becomes 44 before
    // the CRC, and the result is 64 bytes.
    setLength(b, at + 4 + kIntegritySize);
    auto mac = hmacSha1(key, b.data(), at);
    appendAttribute(b, attr::messageIntegrity, mac.data(), mac.size());
  }
  if (fingerprint) {
    size_t at = b.size();
    setLength(b, at + 8);
    uint8_t v[4];
    uint32_t c = crc(b.data(), at);
    v[0] = uint8_t(c >> 24), v[1] = uint8_t(c >> 16), v[2] = uint8_t(c >> 8), v[3] = uint8_t(c);
    appendAttribute(b, attr::fingerprint, v, 4);
  }
  setLength(b, b.size());
  return b;
}

Error Message::verifyIntegrity(std::string_view key) const {
  if (integrityOffset_ == 0) return errorf("stun: no MESSAGE-INTEGRITY");
  // The HMAC covers the header, with the length counting up to and including
  // MESSAGE-INTEGRITY, and every attribute before it.
  std::vector<uint8_t> covered(raw_.begin(), raw_.begin() + long(integrityOffset_));
  // The received length may also count a FINGERPRINT, so it is set back to end with
  // MESSAGE-INTEGRITY: with integrity at offset 32 it becomes 32 + 24 - 20 = 36.
  put16(covered.data() + 2, uint16_t(integrityOffset_ + 4 + kIntegritySize - kHeaderSize));
  auto mac = hmacSha1(key, covered.data(), covered.size());
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), raw_.data() + integrityOffset_ + 4, kIntegritySize) != 0)
    return errorf("stun: MESSAGE-INTEGRITY mismatch");
  return {};
}

const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

void Message::add(uint16_t type, Bytes value) {
  attributes.push_back({type, std::vector<uint8_t>(value.begin(), value.end())});
}
void Message::addString(uint16_t type, std::string_view s) {
  add(type, Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
void Message::addU32(uint16_t type, uint32_t v) {
  std::vector<uint8_t> b;
  wr32(b, v);
  add(type, b);
}
void Message::addU64(uint16_t type, uint64_t v) {
  std::vector<uint8_t> b;
  wr32(b, uint32_t(v >> 32));
  wr32(b, uint32_t(v));
  add(type, b);
}

void Message::addXorAddress(uint16_t type, const Endpoint& ep) {
  std::vector<uint8_t> b;
  auto addr = ep.address();
  b.push_back(0);
  b.push_back(addr.is_v4() ? 1 : 2);
  // The port is XORed with the cookie's top 16 bits. The address is XORed with the cookie followed
  // by the transaction id, so IPv4 uses only the cookie. Family 1 is IPv4 and 2 is IPv6.
  wr16(b, uint16_t(ep.port() ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  for (int i = 0; i < 4; i++) mask[i] = uint8_t(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transactionId.data(), 12);
  if (addr.is_v4()) {
    auto a = addr.to_v4().to_bytes();
    for (int i = 0; i < 4; i++) b.push_back(a[i] ^ mask[i]);
  } else {
    auto a = addr.to_v6().to_bytes();
    for (int i = 0; i < 16; i++) b.push_back(a[i] ^ mask[i]);
  }
  add(type, b);
}

void Message::addErrorCode(int code, std::string_view reason) {
  // 401 is stored as class 4 and number 1 after two zero bytes, followed by the reason text.
  std::vector<uint8_t> b{0, 0, uint8_t(code / 100), uint8_t(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(attr::errorCode, b);
}

std::optional<std::string> Message::getString(uint16_t type) const {
  auto* a = find(type);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}
std::optional<uint32_t> Message::getU32(uint16_t type) const {
  auto* a = find(type);
  // A value of any other size counts as absent, the same as no attribute.
  if (!a || a->value.size() != 4) return std::nullopt;
  return rd32(a->value.data());
}
std::optional<uint64_t> Message::getU64(uint16_t type) const {
  auto* a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return uint64_t(rd32(a->value.data())) << 32 | rd32(a->value.data() + 4);
}

namespace {
// getAddress passes a zero mask, so plain and XORed addresses share this code. Only family 1 with
// 8 bytes and family 2 with 20 bytes are accepted.
Error decodeAddress(const Attribute* a, const uint8_t* mask, uint16_t portMask, Endpoint& out) {
  if (!a) return errorf("stun: address attribute missing");
  const auto& v = a->value;
  if (v.size() < 4) return errorf("stun: address attribute of {} bytes", v.size());
  uint16_t port = rd16(v.data() + 2) ^ portMask;
  if (v[1] == 1 && v.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; i++) b[i] = v[4 + i] ^ mask[i];
    out = Endpoint(asio::ip::address_v4(b), port);
    return {};
  }
  if (v[1] == 2 && v.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; i++) b[i] = v[4 + i] ^ mask[i];
    out = Endpoint(asio::ip::address_v6(b), port);
    return {};
  }
  return errorf("stun: address family {} with {} bytes", v[1], v.size());
}
}  // namespace

Error Message::getXorAddress(uint16_t type, Endpoint& out) const {
  uint8_t mask[16];
  for (int i = 0; i < 4; i++) mask[i] = uint8_t(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transactionId.data(), 12);
  return decodeAddress(find(type), mask, uint16_t(kMagicCookie >> 16), out);
}

Error Message::getAddress(uint16_t type, Endpoint& out) const {
  static const uint8_t zero[16] = {};
  return decodeAddress(find(type), zero, 0, out);
}

Error Message::getErrorCode(int& code, std::string& reason) const {
  auto* a = find(attr::errorCode);
  if (!a) return errorf("stun: no ERROR-CODE");
  if (a->value.size() < 4) return errorf("stun: ERROR-CODE of {} bytes", a->value.size());
  // Only the low three bits of the class byte count; bytes 4 and 38 give 438.
  int cls = a->value[2] & 0x7, num = a->value[3];
  if (cls < 3 || cls > 6 || num > 99) return errorf("stun: ERROR-CODE {}{:02}", cls, num);
  code = cls * 100 + num;
  reason.assign(a->value.begin() + 4, a->value.end());
  return {};
}

std::string longTermKey(std::string_view username, std::string_view realm,
                        std::string_view password) {
  std::string s = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  // The 16 raw MD5 bytes are the key itself, not a hex string.
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace quillon::rtc::stun
