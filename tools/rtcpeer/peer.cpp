/*
 * Peer sets up a peer connection and one data channel by trading signals with the other side
 * through a Mailbox. connect creates the connection and starts two threads sharing one cancellable
 * context. receiveLoop long-polls for the peer's offer, answer and candidates. sendCandidatesLoop
 * posts the full local candidate list whenever it has grown, but only after this side's
 * description was sent. mu_ and cv_ guard the shared flags and lists, and connect waits on them
 * until the channel opens, a handler fails or the context ends. close cancels the threads, joins
 * them and then closes the connection.
 */
#include "tools/rtcpeer/peer.h"

#include <fmt/format.h>

#include <iostream>

#include "base/backoff.h"

namespace quillon::rtcpeer {

namespace {

// Retries of a failed signaling request wait this long at first, doubling.
constexpr Duration kRetryFirst = 200ms;
// Upper bound for the doubling retry wait.
constexpr Duration kRetryMax = 5s;

void logLine(const std::string& text) {
  std::cerr << "rtcpeer: " << text << std::endl;
}

rtc::PeerConnectionConfig connectionConfig(const Options& o) {
  rtc::PeerConnectionConfig c;
  // All STUN URLs go into one ICE server entry with empty username and credential.
  if (!o.stun.empty()) c.iceServers.push_back({o.stun, "", ""});
  if (o.loopback) {
    c.includeLoopback = true;
    // Loopback addresses are turned on and every non-loopback address is filtered out.
    c.addressFilter = [](const asio::ip::address& a) { return a.is_loopback(); };
  }
  return c;
}

}  // namespace

Peer::Peer(const Options& opts) : opts_(opts), mailbox_(opts.signalURL, opts.token, opts.id) {}

Peer::~Peer() {
  close();
}

Error Peer::start() {
  if (auto err = rtc::PeerConnection::create(connectionConfig(opts_), &pc_)) {
    return errorf("create peer connection: {}", err);
  }
  // A null candidate is skipped. Each real one is appended and wakes sendCandidatesLoop.
  pc_->onIceCandidate([this](std::optional<rtc::IceCandidateInit> c) {
    if (!c) return;
    std::lock_guard lk(mu_);
    localCandidates_.push_back(std::move(*c));
    cv_.notify_all();
  });
  pc_->onIceConnectionStateChange(
      [](rtc::ice::ConnectionState s) { logLine(fmt::format("ICE {}", rtc::ice::toString(s))); });
  // On the answering side the channel arrives through this callback.
  pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) { channelFound(ch); });
  return {};
}

// Only the first channel is kept. Its open callback is registered after mu_ is released, since
// that callback takes mu_ itself.
void Peer::channelFound(const std::shared_ptr<rtc::DataChannel>& ch) {
  {
    std::lock_guard lk(mu_);
    if (channel_) {
      logLine(fmt::format("ignoring a further channel \"{}\"", ch->label()));
      return;
    }
    channel_ = ch;
  }
  ch->onOpen([this] {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  });
}

void Peer::fail(Error err) {
  std::lock_guard lk(mu_);
  // Only the first error is kept; later failures still wake connect.
  if (!failed_) failed_ = std::move(err);
  cv_.notify_all();
}

Error Peer::connect(const Context& ctx, std::shared_ptr<rtc::DataChannel>* out) {
  if (auto err = start()) return err;
  // stop_ lets close() cancel both threads even when connect returned early with an error.
  auto [c, cancel] = withCancel(ctx);
  stop_ = cancel;
  // Both threads start before any offer is made, so the peer's reply is polled for from the start.
  receiver_ = std::thread([this, c] { receiveLoop(c); });
  candidateSender_ = std::thread([this, c] { sendCandidatesLoop(c); });

  if (opts_.offer) {
    std::shared_ptr<rtc::DataChannel> ch;
    if (auto err = pc_->createDataChannel(opts_.label, {}, &ch)) {
      return errorf("create data channel: {}", err);
    }
    // The offerer registers its own channel the same way a received one would be.
    channelFound(ch);
    rtc::SessionDescriptionInit offer;
    if (auto err = pc_->createOffer({}, &offer)) return errorf("create offer: {}", err);
    if (auto err = pc_->setLocalDescription(offer)) return errorf("set local offer: {}", err);
    if (auto err = mailbox_.send(c, {.type = "offer", .sdp = offer, .to = opts_.peer})) return err;
    std::lock_guard lk(mu_);
    // Only now may candidates be sent, so the peer never gets them before the offer.
    sdpSent_ = true;
    cv_.notify_all();
  }

  // The condition wait does not watch the context, so this wakes it when the context ends.
  auto cancelWake = afterFunc(c, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return open_ || failed_ || c.isDone(); });
  cancelWake.stop();
  if (failed_) return failed_;
  // Woken without an open channel or a failure means the context ended, whose error is quoted.
  if (!open_) return errorf("no open channel before the time-out ({})", c.err());
  *out = channel_;
  return {};
}

void Peer::receiveLoop(Context ctx) {
  Backoff retry(kRetryFirst, kRetryMax);
  while (!ctx.isDone()) {
    std::optional<PeerSignal> s;
    if (auto err = mailbox_.receive(ctx, &s)) {
      // An error caused by cancellation ends the loop quietly instead of being logged and retried.
      if (ctx.isDone()) return;
      logLine(err.message());
      sleepCtx(ctx, retry.next());
      continue;
    }
    retry.reset();
    // A 204 (nothing arrived) just starts the next poll.
    if (!s) continue;
    if (s->from != opts_.peer) {
      logLine(fmt::format("ignoring a {} signal from \"{}\"", s->type, s->from));
      continue;
    }
    // A handler error is recorded through fail(), which ends connect's wait, and stops polling.
    if (auto err = handle(ctx, *s)) {
      fail(err);
      return;
    }
  }
}

Error Peer::handle(const Context& ctx, const PeerSignal& s) {
  bool haveRemote;
  {
    std::lock_guard lk(mu_);
    // Read under the lock because the flag is set by this thread but tested elsewhere under mu_.
    haveRemote = remoteSet_;
  }
  // Candidates are accepted before or after the description; addCandidates decides when to apply
  // them.
  if (s.type == "candidates") {
    addCandidates(s.candidates);
    return {};
  }
  // The offerer takes only an answer and the answerer only an offer; a repeat after the remote
  // description is set is ignored.
  bool expected = (s.type == "offer" && !opts_.offer) || (s.type == "answer" && opts_.offer);
  if (!expected || haveRemote || !s.sdp) {
    logLine(fmt::format("ignoring an unexpected {} signal", s.type.empty() ? "empty" : s.type));
    return {};
  }
  if (s.type == "offer") return acceptOffer(ctx, *s.sdp);
  // Only the offerer gets here, with the answer to its offer.
  if (auto err = pc_->setRemoteDescription(*s.sdp)) return errorf("set remote answer: {}", err);
  std::vector<rtc::IceCandidateInit> pending;
  {
    std::lock_guard lk(mu_);
    remoteSet_ = true;
    pending.swap(remotePending_);
  }
  addCandidates(pending);
  return {};
}

Error Peer::acceptOffer(const Context& ctx, const rtc::SessionDescriptionInit& offer) {
  if (auto err = pc_->setRemoteDescription(offer)) return errorf("set remote offer: {}", err);
  rtc::SessionDescriptionInit answer;
  if (auto err = pc_->createAnswer(&answer)) return errorf("create answer: {}", err);
  if (auto err = pc_->setLocalDescription(answer)) return errorf("set local answer: {}", err);
  if (auto err = mailbox_.send(ctx, {.type = "answer", .sdp = answer, .to = opts_.peer})) {
    return err;
  }
  std::vector<rtc::IceCandidateInit> pending;
  {
    std::lock_guard lk(mu_);
    // sdpSent_ is set only after the answer went out, so the candidate sender waits for it.
    sdpSent_ = true;
    remoteSet_ = true;
    pending.swap(remotePending_);
    cv_.notify_all();
  }
  addCandidates(pending);
  return {};
}

// Candidate lists are cumulative: each candidate is applied once, and only
// after the peer's description.
void Peer::addCandidates(const std::vector<rtc::IceCandidateInit>& list) {
  for (const auto& c : list) {
    {
      std::lock_guard lk(mu_);
      // Lists are resent whole, so a candidate string already seen, including one still pending,
      // is skipped.
      if (!remoteSeen_.insert(c.candidate).second) continue;
      if (!remoteSet_) {
        // Held until the remote description is set, since a candidate cannot be added before it.
        remotePending_.push_back(c);
        continue;
      }
    }
    // A candidate the connection refuses is logged and dropped without failing the connect.
    if (auto err = pc_->addIceCandidate(c)) {
      logLine(fmt::format("ignoring candidate \"{}\": {}", c.candidate, err));
    }
  }
}

void Peer::sendCandidatesLoop(Context ctx) {
  auto wake = afterFunc(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  Backoff retry(kRetryFirst, kRetryMax);
  while (true) {
    PeerSignal s{.type = "candidates", .to = opts_.peer};
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] {
        // Waits until the local description is out and more candidates exist than were last sent.
        return ctx.isDone() || (sdpSent_ && localCandidates_.size() > candidatesSent_);
      });
      if (ctx.isDone()) break;
      // The whole list is copied, so every send is cumulative and a lost one is covered by the
      // next.
      s.candidates = localCandidates_;
    }
    // On failure candidatesSent_ is not advanced, so the same list is tried again after the
    // backoff.
    if (auto err = mailbox_.send(ctx, s)) {
      if (ctx.isDone()) break;
      logLine(err.message());
      sleepCtx(ctx, retry.next());
      continue;
    }
    retry.reset();
    std::lock_guard lk(mu_);
    // Candidates gathered during the send leave the list longer than this count, which triggers
    // another round.
    candidatesSent_ = std::max(candidatesSent_, s.candidates.size());
  }
  wake.stop();
}

void Peer::close() {
  // stop_ is set only once connect has run, so close is harmless on a Peer that never connected.
  if (stop_) stop_();
  if (receiver_.joinable()) receiver_.join();
  if (candidateSender_.joinable()) candidateSender_.join();
  // The threads are joined first, so neither is still using pc_ when it is closed.
  if (pc_) pc_->close();
}

}  // namespace quillon::rtcpeer
