// rtcpeer's side of the mailbox protocol: the signals it exchanges with its
// peer through the signaling server, as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "rtc/peer_connection/peer_connection.h"

namespace quillon::rtcpeer {

// The fields of a signal that rtcpeer uses.
struct PeerSignal {
  std::string type;  // "offer", "answer", "candidates", ...
  std::optional<rtc::SessionDescriptionInit> sdp;
  std::vector<rtc::IceCandidateInit> candidates;
  std::string from;
  std::string to;
};

std::string encodePeerSignal(const PeerSignal& s);
// An error for JSON that is not a signal or carries a malformed description
// or candidate.
Error decodePeerSignal(const std::string& text, PeerSignal* out);

class Mailbox {
 public:
  Mailbox(std::string baseURL, std::string token, std::string id);

  // Sends a signal (stamped with this mailbox as sender) to its `to`.
  Error send(const Context& ctx, PeerSignal s);
  // One long poll: the next signal, or nullopt when none came.
  Error receive(const Context& ctx, std::optional<PeerSignal>* out);

 private:
  http::Request request(const Context& ctx, std::string method, std::string url) const;

  http::Client client_;
  const std::string base_, token_, id_;
};

}  // namespace quillon::rtcpeer
