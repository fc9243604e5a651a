// The signaling messages: a Signal, and the envelope a sender posts it in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

// A session description as the WebRTC standard's dictionary has it.
struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

// An ICE candidate in the WebRTC standard's candidate-init form; the optional
// fields travel as null when the stack has no value.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

// One message between two mailboxes.
struct Signal {
  std::string Type;
  std::optional<SessionDescription> SDP;     // omitted when absent
  std::vector<ICECandidateInit> Candidates;  // omitted when empty
  std::string To;
  std::string From;
  int64_t V = 0;            // omitted when 0
  std::string Session;      // omitted when empty
  bool ICERestart = false;  // omitted when false
  std::string Peer;         // omitted when empty
};

// The body of a send: the signal's sender and receiver and the encoded signal,
// embedded as JSON (not as a string).
struct SendRequest {
  std::string From;
  std::string To;
  std::string Payload;  // a complete JSON value
};

// Encodes a signal as a JSON object. Fails on text that is not valid UTF-8.
Error encodeSignal(const Signal& sig, std::string* out);
// Decodes a JSON object (or null, which gives an empty signal). Unknown keys
// are ignored; a key of the wrong type is an error.
Error decodeSignal(std::string_view text, Signal* out);
// Encodes a SendRequest; the payload must itself be valid JSON.
Error encodeSendRequest(const SendRequest& req, std::string* out);

}  // namespace quillon
