// Two peer connections in one process that trickle their candidates to each
// other, for tests and benchmarks over loopback or a relay.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection/peer_connection.h"
#include "tests/support/announced_channels.h"
#include "tests/support/ice_loopback.h"

namespace quillon::testing {

// Loopback only; with a TURN URL, relay candidates only.
inline rtc::PeerConnectionConfig peerConfig(const std::string& turnURL = {},
                                            const std::string& user = {},
                                            const std::string& password = {}) {
  rtc::PeerConnectionConfig cfg;
  cfg.addressFilter = loopbackOnly();
  cfg.includeLoopback = true;
  if (!turnURL.empty()) {
    cfg.iceServers = {{{turnURL}, user, password}};
    cfg.iceTransportPolicy = rtc::ice::TransportPolicy::relay;
  }
  return cfg;
}

// One peer connection; its candidates reach the other peer once that one
// has a remote description.
struct TricklePeer {
  std::shared_ptr<rtc::PeerConnection> pc;
  TricklePeer* other = nullptr;
  std::mutex mu;
  std::vector<rtc::IceCandidateInit> early;
  std::vector<std::string> gathered;  // every local candidate's text
  bool peerReady = false;
  rtc::AnnouncedChannels announced;

  explicit TricklePeer(const rtc::PeerConnectionConfig& cfg) {
    if (rtc::PeerConnection::create(cfg, &pc)) return;
    pc->onIceCandidate([this](std::optional<rtc::IceCandidateInit> c) {
      if (!c) return;
      std::unique_lock lk(mu);
      gathered.push_back(c->candidate);
      if (!peerReady) {
        early.push_back(*c);
        return;
      }
      lk.unlock();
      other->pc->addIceCandidate(*c);
    });
    pc->onDataChannel(announced.callback());
  }
  void flush() {
    std::vector<rtc::IceCandidateInit> cs;
    {
      std::lock_guard lk(mu);
      peerReady = true;
      cs.swap(early);
    }
    for (auto& c : cs) other->pc->addIceCandidate(c);
  }
};

// Offer from a, answer from b, with a channel `label` opened by a; both
// ends detached into x (a's) and y (b's).
inline Error connectPeers(TricklePeer& a, TricklePeer& b, const std::string& label,
                          std::shared_ptr<rtc::MessageStream>* x,
                          std::shared_ptr<rtc::MessageStream>* y) {
  if (!a.pc || !b.pc) return errorf("peer connection not created");
  a.other = &b;
  b.other = &a;
  std::shared_ptr<rtc::DataChannel> ch;
  if (Error err = a.pc->createDataChannel(label, {}, &ch)) return err;
  rtc::SessionDescriptionInit offer, answer;
  if (Error err = a.pc->createOffer({}, &offer)) return err;
  if (Error err = a.pc->setLocalDescription(offer)) return err;
  if (Error err = b.pc->setRemoteDescription(offer)) return err;
  if (Error err = b.pc->createAnswer(&answer)) return err;
  if (Error err = b.pc->setLocalDescription(answer)) return err;
  if (Error err = a.pc->setRemoteDescription(answer)) return err;
  a.flush();
  b.flush();
  auto remote = b.announced.wait(label);
  if (!remote) return errorf("channel {} never reached the other peer", label);
  if (Error err = ch->detach(x)) return err;
  return remote->detach(y);
}

}  // namespace quillon::testing
