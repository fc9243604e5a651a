/*
 * Drives one data-channel peer connection: it turns local and remote session descriptions into
 * calls on an ICE agent, then builds the DTLS transport and the data channel host over it. The
 * negotiation state (local_, remote_, offerer_, dtlsRole_, gatherPending_, dtlsStarted_) is kept
 * under mu_, and calls into the agent, DTLS and host are mostly made with mu_ released;
 * startTransportsLocked is the exception. Transports are built once both descriptions are set,
 * DTLS starts when ICE first reports Connected or Completed, and the host starts when DTLS reports
 * Connected. Callbacks from the lower layers hold weak pointers, so they stop acting once the
 * connection is gone.
 */
#include "rtc/peer_connection/peer_connection.h"

#include <algorithm>
#include <cctype>

#include "base/random.h"
#include "base/timer.h"

namespace quillon::rtc {
namespace {

constexpr auto kDtlsCloseGrace = std::chrono::milliseconds(500);

// Both algorithm and value compare case-insensitively, so "sha-256 AB:CD" equals "SHA-256 ab:cd".
bool sameFingerprint(const Fingerprint& a, const Fingerprint& b) {
  auto eq = [](const std::string& x, const std::string& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char c, char d) {
             return std::toupper(static_cast<unsigned char>(c)) ==
                    std::toupper(static_cast<unsigned char>(d));
           });
  };
  return eq(a.algorithm, b.algorithm) && eq(a.value, b.value);
}

}  // namespace

Error PeerConnection::create(PeerConnectionConfig config, std::shared_ptr<PeerConnection>* out) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(config)));
  ice::Config ic;
  ic.servers = pc->config_.iceServers;
  ic.disconnectedTimeout = pc->config_.iceDisconnectedTimeout;
  ic.failedTimeout = pc->config_.iceFailedTimeout;
  ic.keepaliveInterval = pc->config_.iceKeepaliveInterval;
  ic.udpMux = pc->config_.udpMux;
  ic.tcpMux = pc->config_.tcpMux;
  ic.addressFilter = pc->config_.addressFilter;
  ic.includeLoopback = pc->config_.includeLoopback;
  ic.networkTypes = pc->config_.networkTypes;
  ic.transportPolicy = pc->config_.iceTransportPolicy;
  // Every connection starts controlling; applyRemote switches it to controlled when the first
  // remote description is an offer.
  pc->agent_ = ice::Agent::create(std::move(ic), ice::Role::controlling);
  std::weak_ptr<PeerConnection> weak = pc;
  pc->agent_->onLocalCandidate([weak](std::optional<ice::Candidate> c) {
    if (auto self = weak.lock()) self->onLocalCandidate(c);
  });
  pc->agent_->onStateChange([weak](ice::ConnectionState s) {
    if (auto self = weak.lock()) self->onIceState(s);
  });
  *out = std::move(pc);
  return {};
}

PeerConnection::PeerConnection(PeerConnectionConfig config)
    : config_(std::move(config)), cert_(Certificate::generate()) {}

PeerConnection::~PeerConnection() {
  // close aborts the channels and DTLS while every layer still exists; the resets then release the
  // layers from the top down.
  close();
  // The chain goes top down: channels' association, DTLS, then ICE.
  host_.reset();
  dtls_.reset();
  agent_.reset();
}

Error PeerConnection::createDataChannel(const std::string& label, const DataChannelInit& init,
                                        std::shared_ptr<DataChannel>* out) {
  auto ch = std::make_shared<DataChannel>(label, init);
  std::shared_ptr<DataChannelHost> host;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("peer connection closed");
    // Without a host the channel is queued and returned unopened; startTransportsLocked opens
    // queued channels once the host exists, and close ends them with errClosedPipe.
    if (!host_) {
      pending_.push_back(ch);
      *out = ch;
      return {};
    }
    host = host_;
  }
  // open is called with mu_ released, as the host callbacks installed here lock mu_ themselves.
  if (Error err = host->open(ch)) return err;
  *out = ch;
  return {};
}

SessionDescription PeerConnection::localTemplate() const {
  SessionDescription d;
  // A function-local static: built once and shared by the descriptions of every connection in the
  // process.
  static const std::string sessionId = std::to_string(randInt63n(int64_t(1) << 62));
  d.sessionId = sessionId;
  ice::Credentials creds = agent_->localCredentials();
  d.iceUfrag = creds.ufrag;
  d.icePwd = creds.pwd;
  d.fingerprint = {"sha-256", cert_->fingerprint()};
  d.maxMessageSize = kSctpMaxMessageSize;
  // Once a remote description is known, mid and the legacy SCTP form follow it, so an answer
  // matches the offer's section.
  if (remote_) {
    d.mid = remote_->mid;
    d.legacySctp = remote_->legacySctp;
  }
  return d;
}

Error PeerConnection::createOffer(const OfferOptions& opt, SessionDescriptionInit* out) {
  bool restart;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("peer connection closed");
    // A restart asked for before any local description is ignored; the first round still gathers,
    // since gatherPending_ starts true.
    restart = opt.iceRestart && local_;
    if (restart) gatherPending_ = true;
  }
  if (restart) agent_->restart();
  std::lock_guard lk(mu_);
  SessionDescription d = localTemplate();
  d.sessionVersion = ++version_;
  // Once DTLS runs, a new offer keeps the role it has.
  d.setup = !dtlsStarted_ ? "actpass" : dtlsRole_ == DtlsRole::Client ? "active" : "passive";
  *out = {SdpType::Offer, writeSdp(d)};
  return {};
}

Error PeerConnection::createAnswer(SessionDescriptionInit* out) {
  std::lock_guard lk(mu_);
  if (closed_) return errorf("peer connection closed");
  if (!remote_ || offerer_) return errorf("createAnswer: no remote offer to answer");
  SessionDescription d = localTemplate();
  d.sessionVersion = ++version_;
  // dtlsRole_ here was derived by applyRemote from the offer's setup attribute.
  d.setup = dtlsRole_ == DtlsRole::Client ? "active" : "passive";
  *out = {SdpType::Answer, writeSdp(d)};
  return {};
}

Error PeerConnection::setLocalDescription(const SessionDescriptionInit& init) {
  SessionDescription d;
  if (Error err = parseSdp(init.sdp, &d)) return errorf("setLocalDescription: {}", err);
  bool gather;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("peer connection closed");
    if (init.type == SdpType::Offer) offerer_ = true;
    local_ = d;
    localType_ = init.type;
    // Gathering starts once per round: on the first setLocalDescription, or the first after a
    // restart set gatherPending_ again.
    gather = gatherPending_;
    gatherPending_ = false;
    // Whichever description is set second builds the transports.
    if (remote_) startTransportsLocked();
  }
  if (gather) agent_->gather();
  return {};
}

Error PeerConnection::setRemoteDescription(const SessionDescriptionInit& init) {
  SessionDescription d;
  if (Error err = parseSdp(init.sdp, &d)) return errorf("setRemoteDescription: {}", err);
  if (Error err = applyRemote(d, init.type)) return errorf("setRemoteDescription: {}", err);
  return {};
}

Error PeerConnection::applyRemote(const SessionDescription& remote, SdpType type) {
  bool restartHere = false, first;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("peer connection closed");
    if (type == SdpType::Answer && !offerer_) return errorf("an answer without an offer");
    // After the handshake began, a renegotiation must keep the peer's certificate; a changed
    // fingerprint is rejected before remote_ is replaced.
    if (dtlsStarted_ && remote_ && !sameFingerprint(remote.fingerprint, remote_->fingerprint)) {
      return errorf("the peer's DTLS fingerprint changed");
    }
    // The role is fixed once DTLS starts; later descriptions do not recompute it.
    if (!dtlsStarted_) {
      if (Error err = dtlsRoleFromSetup(type == SdpType::Answer, remote.setup, &dtlsRole_)) {
        return err;
      }
    }
    first = !remote_;
    if (type == SdpType::Offer) {
      offerer_ = false;
      // The peer restarts ICE: our answer carries new credentials too.
      restartHere = remote_ && iceRestarted(*remote_, remote);
      if (restartHere) gatherPending_ = true;
    }
    remote_ = remote;
  }
  // Only the first remote description decides the ICE role; a later remote offer leaves it
  // unchanged.
  if (first && type == SdpType::Offer) agent_->setRole(ice::Role::controlled);
  if (restartHere) agent_->restart();
  agent_->setRemoteCredentials(remote.iceUfrag, remote.icePwd);
  for (const std::string& line : remote.candidates) {
    ice::Candidate c;
    // parse returns no error on success; lines that fail to parse are skipped without failing the
    // call.
    if (!ice::Candidate::parse(line, c)) agent_->addRemoteCandidate(c, remote.iceUfrag);
  }
  std::lock_guard lk(mu_);
  // Types differ only for a real offer/answer pair, for example a local Offer with a remote
  // Answer; two offers do not start transports.
  if (local_ && localType_ != type) startTransportsLocked();
  return {};
}

void PeerConnection::startTransportsLocked() {
  // Runs at most once: later descriptions find host_ set and return. Callers reach it only with
  // remote_ set, which the lines below dereference.
  if (host_ || closed_) return;
  dtls_ = DtlsTransport::create(*agent_, cert_);
  SctpSettings s = config_.sctp;
  s.remotePort = remote_->sctpPort;
  s.remoteMaxMessageSize = peerMaxMessageSize(*remote_);
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  DataChannelHost::Callbacks cb;
  cb.onDataChannel = [weak](std::shared_ptr<DataChannel> ch) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard lk(self->mu_);
      fn = self->onDataChannel_;
    }
    if (fn) fn(std::move(ch));
  };
  cb.onState = [weak](SctpState st, Error err) {
    auto self = weak.lock();
    if (!self || st != SctpState::Failed) return;
    std::lock_guard lk(self->mu_);
    if (!self->transportError_) self->transportError_ = err;
  };
  host_ = DataChannelHost::create(*dtls_, dtlsRole_, s, cb);
  for (auto& ch : pending_) host_->open(ch);
  pending_.clear();
  ice::ConnectionState st = agent_->state();
  // If ICE is already up, DTLS starts here; otherwise onIceState starts it. dtlsStarted_ keeps the
  // two paths from starting it twice.
  if (st == ice::ConnectionState::Connected || st == ice::ConnectionState::Completed) {
    dtlsStarted_ = true;
    std::weak_ptr<PeerConnection> w = weak_from_this();
    dtls_->start(dtlsRole_, remote_->fingerprint, [w](DtlsState s, Error e) {
      if (auto self = w.lock()) self->onDtlsState(s, e);
    });
  }
}

void PeerConnection::onIceState(ice::ConnectionState s) {
  std::function<void(ice::ConnectionState)> fn;
  std::shared_ptr<DtlsTransport> dtls;
  Fingerprint fp;
  DtlsRole role;
  {
    std::lock_guard lk(mu_);
    fn = onIceState_;
    bool up = s == ice::ConnectionState::Connected || s == ice::ConnectionState::Completed;
    // What start needs is copied under mu_, and start is called after the lock is released.
    if (up && dtls_ && !dtlsStarted_ && !closed_) {
      dtlsStarted_ = true;
      dtls = dtls_;
      fp = remote_->fingerprint;
      role = dtlsRole_;
    }
  }
  if (dtls) {
    std::weak_ptr<PeerConnection> w = weak_from_this();
    dtls->start(role, fp, [w](DtlsState st, Error e) {
      if (auto self = w.lock()) self->onDtlsState(st, e);
    });
  }
  // The application's callback runs last, after DTLS was started, with mu_ released.
  if (fn) fn(s);
}

void PeerConnection::onDtlsState(DtlsState s, Error err) {
  std::shared_ptr<DataChannelHost> host;
  {
    std::lock_guard lk(mu_);
    host = host_;
    // Only the first failure reason is kept; later failures do not overwrite it.
    if (s == DtlsState::Failed && !transportError_) transportError_ = err;
  }
  if (!host) return;
  if (s == DtlsState::Connected) {
    host->start();
  } else if (s == DtlsState::Failed) {
    host->fail(err);
  } else if (s == DtlsState::Closed) {
    // The peer closed DTLS: nothing more can arrive on any channel. An ABORT
    // sent just before the close_notify is still being read by SCTP; its
    // cause is the better reason, so the channels are ended a moment later.
    std::weak_ptr<DataChannelHost> weak = host;
    quillon::detail::scheduleTimer(SteadyClock::now() + kDtlsCloseGrace, [weak] {
      if (auto h = weak.lock()) h->fail(errEOF);
    });
  }
}

void PeerConnection::onLocalCandidate(const std::optional<ice::Candidate>& c) {
  std::function<void(std::optional<IceCandidateInit>)> fn;
  std::string mid;
  {
    std::lock_guard lk(mu_);
    fn = onCandidate_;
    // Before a local description exists the mid defaults to "0".
    mid = local_ ? local_->mid : "0";
  }
  if (!fn) return;
  if (!c) {
    fn(std::nullopt);
    return;
  }
  // sdpMLineIndex is always 0; usernameFragment is read now, so after a restart it carries the new
  // ufrag.
  fn(IceCandidateInit{c->toString(), mid, 0, agent_->localCredentials().ufrag});
}

Error PeerConnection::addIceCandidate(const IceCandidateInit& init) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("peer connection closed");
    if (!remote_) return errorf("addIceCandidate: remote description not set");
  }
  if (init.candidate.empty()) return {};  // the end of the peer's candidates
  ice::Candidate c;
  if (Error err = ice::Candidate::parse(init.candidate, c))
    return errorf("addIceCandidate: {}", err);
  // A candidate without usernameFragment is passed with an empty ufrag.
  return agent_->addRemoteCandidate(c, init.usernameFragment.value_or(""));
}

ice::ConnectionState PeerConnection::iceConnectionState() const {
  return agent_->state();
}

std::optional<ice::CandidatePair> PeerConnection::selectedCandidatePair() const {
  return agent_->selectedPair();
}

Error PeerConnection::transportError() const {
  std::lock_guard lk(mu_);
  return transportError_;
}

void PeerConnection::onIceCandidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
  std::lock_guard lk(mu_);
  onCandidate_ = std::move(fn);
}

void PeerConnection::onIceConnectionStateChange(std::function<void(ice::ConnectionState)> fn) {
  std::lock_guard lk(mu_);
  onIceState_ = std::move(fn);
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lk(mu_);
  onDataChannel_ = std::move(fn);
}

void PeerConnection::close() {
  std::shared_ptr<DataChannelHost> host;
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    host = host_;
    dtls = dtls_;
    pending.swap(pending_);
  }
  // Teardown runs outside mu_ from the top down: queued channels, then the host, DTLS and finally
  // the ICE agent.
  for (auto& ch : pending) ch->transportEnded(errClosedPipe);
  if (host) host->fail(errClosedPipe);
  if (dtls) dtls->close();
  agent_->close();
}

}  // namespace quillon::rtc
