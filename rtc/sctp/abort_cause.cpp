/*
 * Turns the error causes of an SCTP ABORT chunk into one line of text. It walks the causes after
 * the 4-byte chunk header, each a big-endian 16-bit code and length. It names the known codes and
 * appends the printable bytes of codes 12 and 13.
 */
#include "rtc/sctp/abort_cause.h"

#include <fmt/format.h>

#include <cctype>

namespace quillon::rtc {
namespace {

const char* causeName(uint16_t code) {
  switch (code) {
    case 1:
      return "Invalid Stream Identifier";
    case 2:
      return "Missing Mandatory Parameter";
    case 3:
      return "Stale Cookie Error";
    case 4:
      return "Out of Resource";
    case 5:
      return "Unresolvable Address";
    case 6:
      return "Unrecognized Chunk Type";
    case 7:
      return "Invalid Mandatory Parameter";
    case 8:
      return "Unrecognized Parameters";
    case 9:
      return "No User Data";
    case 10:
      return "Cookie Received While Shutting Down";
    case 11:
      return "Restart of an Association with New Addresses";
    case 12:
      return "User Initiated Abort";
    case 13:
      return "Protocol Violation";
    default:
      return nullptr;
  }
}

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

std::string describeAbortChunk(Bytes chunk) {
  std::string out;
  if (chunk.size() < 4) return "no cause";
  // The walk stops at the chunk's own length field or at the buffer's end, whichever is smaller,
  // so trailing bytes are not read as causes.
  size_t end = std::min<size_t>(chunk.size(), be16(chunk.data() + 2));
  size_t at = 4;
  while (at + 4 <= end) {
    uint16_t code = be16(chunk.data() + at);
    size_t len = be16(chunk.data() + at + 2);
    // A length under 4 would not cover the cause header and could leave at unchanged. A cause
    // running past end stops the walk, and the causes already described are kept.
    if (len < 4 || at + len > end) break;
    if (!out.empty()) out += "; ";
    const char* name = causeName(code);
    out += name ? std::string(name) : fmt::format("cause {}", code);
    // The upper-layer reason of a user abort and the text of a protocol
    // violation are meant to be read; show their printable bytes.
    if (code == 12 || code == 13) {
      std::string detail;
      for (size_t i = at + 4; i < at + len; ++i) {
        char c = static_cast<char>(chunk[i]);
        if (std::isprint(static_cast<unsigned char>(c))) detail += c;
      }
      if (!detail.empty()) out += ": " + detail;
    }
    // Causes are padded to a multiple of 4, so a length of 7 and a length of 8 both advance at by
    // 8.
    at += (len + 3) & ~size_t(3);
  }
  return out.empty() ? "no cause" : out;
}

}  // namespace quillon::rtc
