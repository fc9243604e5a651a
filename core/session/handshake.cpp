/*
 * Runs a session's offer/answer exchange. The offerer opens the status channel, sends an offer and
 * waits for the answer on answerCh. The answerer applies the received offer, replies with an
 * answer, then adds the candidates that came with the offer. Every successful description send
 * starts the local trickle loop, and every applied remote description releases queued remote
 * candidates. awaitConnected then waits for ICE, regathering once if it is slow.
 */
#include "base/select.h"
#include "base/text.h"
#include "core/session/session.h"
#include "core/signaling/send.h"

namespace quillon {
namespace {

rtc::SessionDescriptionInit toStack(const SessionDescription& d) {
  // Any type string other than "answer" is treated as an offer.
  return {d.type == "answer" ? rtc::SdpType::Answer : rtc::SdpType::Offer, d.sdp};
}

SessionDescription fromStack(const rtc::SessionDescriptionInit& d) {
  return {d.type == rtc::SdpType::Answer ? "answer" : "offer", d.sdp};
}

}  // namespace

Error session::handshake(Duration timeout, const Signal* offer,
                         const std::vector<ICECandidateInit>& offerCandidates) {
  if (isOfferer()) {
    // The timer starts before the offer is created, so creating it counts against the timeout.
    Timer timer(timeout);
    if (Error err = sendOffer()) return errorf("{} failed to create offer: {}", name(), err);
    std::optional<Signal> answer;
    // select index 0 means the context ended, 1 an answer arrived and 2 the timer fired.
    switch (select(ctx, recvInto(answerCh, answer), timer)) {
      case 0:
        return errorf("{} context closed waiting for answer: {}", name(), cause());
      case 1:
        // An empty receive on answerCh is reported like a closed context, using the session's
        // cause.
        if (!answer) return errorf("{} context closed waiting for answer: {}", name(), cause());
        if (Error err = handleAnswer(*answer)) {
          return errorf("{} failed to handle answer signal: {}", name(), err);
        }
        return {};
      default:
        return errorf("{} timed out waiting for answer signal", name());
    }
  }
  if (!offer) return newError("answerer without an offer");
  if (Error err = handleOffer(*offer)) {
    return errorf("{} failed to handle offer signal: {}", name(), err);
  }
  // handleOffer has already marked the remote description set, so these candidates are added
  // directly, not queued.
  applyRemoteCandidates(offerCandidates);
  return {};
}

Error session::sendOffer() {
  rtc::DataChannelInit init;
  init.ordered = true;
  std::shared_ptr<rtc::DataChannel> dc;
  // The status channel is created before the offer so that the offer includes a data channel
  // section.
  if (Error err = pc->createDataChannel("status", init, &dc)) {
    return errorf("CreateDataChannel 'status' error: {}", err);
  }
  handleDataChannel(dc);
  rtc::SessionDescriptionInit desc;
  if (Error err = pc->createOffer({}, &desc)) return errorf("CreateOffer error: {}", err);
  if (Error err = pc->setLocalDescription(desc)) {
    return errorf("SetLocalDescription (offer) error: {}", err);
  }
  return sendDescription("offer", desc, cfg->PeerID);
}

Error session::handleOffer(const Signal& offer) {
  if (!offer.SDP) return errNoSDP;
  // The peer's version decides later whether pings use nextPing and whether an answering host
  // pings at all.
  peerV = static_cast<int32_t>(offer.V);
  if (Error err = pc->setRemoteDescription(toStack(*offer.SDP))) {
    return errorf("SetRemoteDescription (offer) error: {}", err.message());
  }
  // This must follow setRemoteDescription because it flushes candidates queued before the
  // description existed.
  markRemoteDescriptionSet();
  rtc::SessionDescriptionInit desc;
  if (Error err = pc->createAnswer(&desc)) {
    return errorf("{} CreateAnswer error: {}", name(), err.message());
  }
  if (Error err = pc->setLocalDescription(desc)) {
    return errorf("{} SetLocalDescription (answer) error: {}", name(), err.message());
  }
  return sendDescription("answer", desc, offer.From);
}

Error session::sendDescription(const std::string& type, const rtc::SessionDescriptionInit& desc,
                               const std::string& to) {
  Signal sig;
  sig.Type = type;
  sig.SDP = fromStack(desc);
  sig.To = to;
  sig.From = cfg->ClientID;
  if (Error err = sendSignalCtx(*cfg, id, ctx, &sig)) return err;
  // Trickling starts only after the description was sent, so candidates reach the peer after it.
  // If the session is already stopped, spawn refuses the task.
  spawn([self = shared_from_this()] { self->trickleLocalCandidates(); });
  return {};
}

Error session::handleAnswer(const Signal& answer) {
  if (!answer.SDP) return errNoSDP;
  peerV = static_cast<int32_t>(answer.V);
  if (Error err = pc->setRemoteDescription(toStack(*answer.SDP))) {
    return errorf("{} SetRemoteDescription (answer) error: {}", name(), err.message());
  }
  markRemoteDescriptionSet();
  return {};
}

Error session::awaitConnected(Duration timeout) {
  // An ICEConnectTimeout of zero or less means 6s before the single regather. The overall timeout
  // still bounds the whole wait.
  Duration regather = app->ICEConnectTimeout > Duration::zero() ? app->ICEConnectTimeout : 6s;
  Timer regatherTimer(regather);
  Timer overall(timeout);
  bool regathered = false;
  for (;;) {
    // After one regather the regather timer is dropped, so only indices 0 to 2 remain: context,
    // connected and overall timeout.
    size_t hit = regathered ? select(ctx, connected, overall)
                            : select(ctx, connected, overall, regatherTimer);
    switch (hit) {
      case 0:
        return cause();
      case 1:
        return {};
      case 2:
        return errorf("{} timed out waiting for ICE to connect", name());
      default:
        log("{} ICE not connected after {}, regathering candidates", formatDuration(regather));
        // The regather is handled as a failed ICE state, opening or updating a recovery episode.
        beginICEEpisode(true);
        regathered = true;
    }
  }
}

}  // namespace quillon
