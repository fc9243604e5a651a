// Session descriptions for a peer connection that carries data channels
// only: one application section with ICE credentials, the DTLS fingerprint
// and role, and the SCTP port and message size limit.
//
// The parser reads what browsers and other stacks send: the current form
// ("UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port) and the older one
// ("DTLS/SCTP 5000" with a=sctpmap), attributes at session or media level,
// audio and video sections beside the application one (ignored).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/dtls/dtls_transport.h"

namespace quillon::rtc {

enum class SdpType { Offer, Answer };
const char* toString(SdpType t);
Error parseSdpType(std::string_view s, SdpType* out);

struct SessionDescription {
  std::string sessionId = "1";
  uint64_t sessionVersion = 1;
  std::string mid = "0";
  bool bundle = true;  // a=group:BUNDLE with the mid
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  bool trickle = true;  // a=ice-options:trickle
  Fingerprint fingerprint;
  std::string setup;  // "actpass", "active" or "passive"
  uint16_t sctpPort = 5000;
  // a=max-message-size; unset means the default of 65536, 0 means no limit.
  std::optional<size_t> maxMessageSize;
  bool legacySctp = false;  // "DTLS/SCTP <port>" with a=sctpmap
  // Candidate attributes without the "a=" ("candidate:1 1 udp ...").
  std::vector<std::string> candidates;
  bool endOfCandidates = false;
};

Error parseSdp(std::string_view text, SessionDescription* out);
std::string writeSdp(const SessionDescription& d);

// The message size the peer accepts, from its description.
size_t peerMaxMessageSize(const SessionDescription& remote);

// This side's DTLS role from the peer's a=setup: the answerer takes the
// client role when offered actpass (RFC 8842); an error for a value that
// leaves no role (an answer of actpass, or the same role on both sides).
Error dtlsRoleFromSetup(bool localIsOfferer, const std::string& remoteSetup, DtlsRole* out);

// True when next carries ICE credentials other than prev's: an ICE restart.
bool iceRestarted(const SessionDescription& prev, const SessionDescription& next);

}  // namespace quillon::rtc
