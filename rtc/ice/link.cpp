/*
 * Reads the local ufrag from a STUN Binding request's USERNAME: the text up to its first colon, or
 * all of it when there is no colon; anything else yields an empty string.
 */
#include "rtc/ice/link.h"

#include "rtc/stun/message.h"

namespace quillon::rtc::ice {

std::string bindingRequestUfrag(Bytes data) {
  if (!stun::looksLikeStun(data)) return {};
  stun::Message m;
  if (stun::Message::parse(data, m) || m.method != stun::Method::binding ||
      m.cls != stun::Class::request)
    return {};
  auto user = m.getString(stun::attr::username);
  if (!user) return {};
  return user->substr(0, user->find(':'));
}

}  // namespace quillon::rtc::ice
