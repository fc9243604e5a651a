/*
 * Builds and reads the DCEP OPEN message and builds its one-byte ACK. encodeDcepOpen maps a
 * DataChannelInit onto a channel-type byte and one 32-bit parameter, then appends the label and
 * protocol after a fixed 12-byte header. parseDcepOpen checks that header, maps the type back and
 * copies out the two strings, with every multi-byte field in big-endian order.
 */
#include "rtc/datachannel/dcep.h"

#include <algorithm>

namespace quillon::rtc {
namespace {

// The top bit of the channel type marks an unordered channel; the remaining bits pick one of the
// three reliability kinds below.
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kRexmit = 0x01;
constexpr uint8_t kTimed = 0x02;
constexpr size_t kHeader = 12;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// Big-endian reads: the bytes 0x01 0x00 give 256.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(get16(p)) << 16 | get16(p + 2);
}

}  // namespace

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open) {
  const DataChannelInit& in = open.init;
  // The optionals are tested for presence, not value, so maxRetransmits = 0 still selects kRexmit
  // with parameter 0, and maxRetransmits wins over maxPacketLifeTime when both are set.
  uint8_t type = in.maxRetransmits ? kRexmit : in.maxPacketLifeTime ? kTimed : kReliable;
  if (!in.ordered) type |= kUnorderedBit;
  uint32_t param = in.maxRetransmits      ? *in.maxRetransmits
                   : in.maxPacketLifeTime ? *in.maxPacketLifeTime
                                          : 0;
  std::vector<uint8_t> b;
  b.reserve(kHeader + open.label.size() + in.protocol.size());
  b.push_back(kDcepOpen);
  b.push_back(type);
  put16(b, open.priority);
  put32(b, param);
  put16(b, static_cast<uint16_t>(open.label.size()));
  put16(b, static_cast<uint16_t>(in.protocol.size()));
  b.insert(b.end(), open.label.begin(), open.label.end());
  b.insert(b.end(), in.protocol.begin(), in.protocol.end());
  return b;
}

std::vector<uint8_t> encodeDcepAck() {
  return {kDcepAck};
}

Error parseDcepOpen(Bytes msg, DcepOpen* out) {
  if (msg.size() < kHeader || msg[0] != kDcepOpen) return errorf("dcep: not an OPEN message");
  const uint8_t* p = msg.data();
  // Header layout: message type at 0, channel type at 1, priority at 2, parameter at 4, label
  // length at 8, protocol length at 10, then the label and protocol bytes.
  size_t labelLen = get16(p + 8), protoLen = get16(p + 10);
  if (kHeader + labelLen + protoLen > msg.size()) return errorf("dcep: OPEN message truncated");
  uint8_t type = p[1];
  uint32_t param = get32(p + 4);
  DcepOpen o;
  o.priority = get16(p + 2);
  o.init.ordered = !(type & kUnorderedBit);
  // The init fields are 16-bit, so a wire parameter of 70000 is read as 65535.
  auto clamp = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff)); };
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kRexmit:
      o.init.maxRetransmits = clamp(param);
      break;
    case kTimed:
      o.init.maxPacketLifeTime = clamp(param);
      break;
    default:
      return errorf("dcep: unknown channel type {:#x}", type);
  }
  o.label.assign(p + kHeader, p + kHeader + labelLen);
  o.init.protocol.assign(p + kHeader + labelLen, p + kHeader + labelLen + protoLen);
  *out = std::move(o);
  return {};
}

}  // namespace quillon::rtc
