// One rtcpeer session: a peer connection signalled through the mailboxes,
// carrying one data channel (opened here with -offer, else accepted).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rtc/peer_connection/peer_connection.h"
#include "tools/rtcpeer/mailbox.h"
#include "tools/rtcpeer/options.h"

namespace quillon::rtcpeer {

class Peer {
 public:
  explicit Peer(const Options& opts);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Signals with the peer until the channel is open or ctx ends; *out is the
  // open channel.
  Error connect(const Context& ctx, std::shared_ptr<rtc::DataChannel>* out);
  // Stops signalling and closes the peer connection.
  void close();

 private:
  Error start();
  void receiveLoop(Context ctx);
  void sendCandidatesLoop(Context ctx);
  Error handle(const Context& ctx, const PeerSignal& s);
  Error acceptOffer(const Context& ctx, const rtc::SessionDescriptionInit& offer);
  void addCandidates(const std::vector<rtc::IceCandidateInit>& list);
  void channelFound(const std::shared_ptr<rtc::DataChannel>& ch);
  void fail(Error err);

  const Options opts_;
  Mailbox mailbox_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  CancelFunc stop_;
  std::thread receiver_, candidateSender_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool sdpSent_ = false;    // our offer or answer went out; candidates may follow
  bool remoteSet_ = false;  // the peer's description is applied
  std::vector<rtc::IceCandidateInit> localCandidates_;
  size_t candidatesSent_ = 0;
  std::vector<rtc::IceCandidateInit> remotePending_;  // came before the description
  std::set<std::string> remoteSeen_;
  std::shared_ptr<rtc::DataChannel> channel_;
  bool open_ = false;
  Error failed_;
};

}  // namespace quillon::rtcpeer
