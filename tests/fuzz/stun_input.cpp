#include "tests/fuzz/stun_input.h"

#include "rtc/ice/candidate.h"
#include "rtc/stun/message.h"

namespace quillon::fuzz {

void stunInput(const uint8_t* data, size_t size) {
  using namespace rtc::stun;
  Bytes in(data, size);
  bool quick = looksLikeStun(in);
  Message m;
  if (Message::parse(in, m)) return;
  if (!quick) __builtin_trap();  // parse accepted what the quick test refuses
  Endpoint ep;
  int code;
  std::string reason;
  for (const auto& a : m.attributes) {
    (void)m.getXorAddress(a.type, ep);
    (void)m.getAddress(a.type, ep);
    (void)m.getString(a.type);
    (void)m.getU32(a.type);
    (void)m.getU64(a.type);
  }
  (void)m.getErrorCode(code, reason);
  (void)m.verifyIntegrity("key");
  // What was accepted must encode and parse again.
  Message again;
  if (Message::parse(m.encode("key", true), again)) __builtin_trap();
  if (again.verifyIntegrity("key")) __builtin_trap();

  // The same bytes as candidate text.
  rtc::ice::Candidate c;
  (void)rtc::ice::Candidate::parse(std::string_view(reinterpret_cast<const char*>(data), size), c);
}

}  // namespace quillon::fuzz
