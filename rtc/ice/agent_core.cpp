/*
 * Holds the ICE agent's state behind one mutex and drives it from a timer on the event loop. Each
 * expiry runs tick(), which retransmits pending transactions, starts the next check, nominates,
 * sends keepalives and applies the connection time-outs; schedule() then picks the next interval.
 * Credentials live in a Generation, and restart() replaces it while keeping the selected pair, so
 * data keeps flowing until a new pair takes over. State changes reach their callbacks through
 * emit().
 */
#include "rtc/ice/agent_core.h"

#include <algorithm>

#include "base/random.h"
#include "rtc/ice/loop.h"
#include "rtc/ice/relay_link.h"
#include "rtc/ice/tcp_link.h"
#include "rtc/ice/tcp_mux.h"
#include "rtc/ice/udp_mux.h"

namespace quillon::rtc::ice {
namespace {

constexpr auto kPacing = std::chrono::milliseconds(50);  // Ta: one new check per tick

Credentials randomCredentials() {
  return {cryptoRandomHex(4), cryptoRandomHex(12)};
}

uint64_t randomTieBreaker() {
  uint64_t v;
  cryptoRandomBytes(&v, sizeof v);
  return v;
}

}  // namespace

// The agent starts with random local credentials, no remote ones, and a random tie-breaker.
AgentCore::AgentCore(Config config, Role role)
    : config_(std::move(config)),
      policy_{config_.addressFilter, config_.includeLoopback, config_.networkTypes},
      tieBreaker_(randomTieBreaker()),
      role_(role),
      gen_(std::make_shared<Generation>(Generation{randomCredentials(), {}})) {}

// The first schedule() is posted rather than called, so it runs on the event loop the timer
// belongs to.
void AgentCore::start() {
  timer_ = std::make_unique<asio::steady_timer>(eventLoop());
  asio::post(eventLoop(), [self = shared_from_this()] { self->schedule(); });
}

void AgentCore::schedule() {
  Duration every;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // While anything is in progress the timer runs at the pacing interval. Otherwise it runs at a
    // fifth of the shorter of the keepalive and disconnected time-outs, kept within 50 to 250 ms.
    // With the defaults, min(2 s, 5 s) / 5 = 400 ms, which is clamped to 250 ms.
    bool busy = gathering_ || state_ == ConnectionState::New ||
                state_ == ConnectionState::Checking || !triggered_.empty() || !txns_.empty() ||
                (selected_ && selected_->gen != gen_);
    Duration idle = std::min(config_.keepaliveInterval, config_.disconnectedTimeout) / 5;
    every = busy ? Duration(kPacing)
                 : std::clamp(idle, Duration(kPacing), Duration(std::chrono::milliseconds(250)));
  }
  timer_->expires_after(every);
  // A destroyed core or a cancelled timer, which reports an error code, ends the cycle.
  timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->tick();
    self->schedule();
  });
}

void AgentCore::setRole(Role r) {
  std::lock_guard lk(mu_);
  role_ = r;
}
Role AgentCore::role() const {
  std::lock_guard lk(mu_);
  return role_;
}
Credentials AgentCore::localCredentials() const {
  std::lock_guard lk(mu_);
  return gen_->local;
}

void AgentCore::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  locked([&] {
    auto& r = gen_->remote;
    // Setting the first credentials, or the same ones again, clears nothing.
    if (!r.ufrag.empty() && (r.ufrag != ufrag || r.pwd != pwd)) {
      // The peer moved to a new generation without our restart: its old
      // candidates and checks no longer hold.
      remotes_.clear();
      // Only the selected pair survives, so data keeps its path until a new pair is selected.
      std::erase_if(pairs_, [&](const auto& p) { return p != selected_; });
      triggered_.clear();
    }
    r = {ufrag, pwd};
  });
}

void AgentCore::onLocalCandidate(Agent::CandidateCallback cb) {
  std::lock_guard lk(mu_);
  candidateCb_ = std::move(cb);
}
void AgentCore::onGatheringDone(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  gatheringDoneCb_ = std::move(cb);
}
void AgentCore::onStateChange(Agent::StateCallback cb) {
  std::lock_guard lk(mu_);
  stateCb_ = std::move(cb);
}
void AgentCore::onCandidateError(Agent::CandidateErrorCallback cb) {
  std::lock_guard lk(mu_);
  candidateErrorCb_ = std::move(cb);
}
void AgentCore::setDeliver(std::function<void(Bytes)> d) {
  std::lock_guard lk(mu_);
  deliver_ = std::move(d);
}
void AgentCore::setInboundDrop(std::function<bool(Bytes)> drop) {
  std::lock_guard lk(mu_);
  drop_ = std::move(drop);
}

void AgentCore::setState(ConnectionState s) {
  // Closed is final, and repeating the current state reports nothing.
  if (state_ == s || state_ == ConnectionState::Closed) return;
  state_ = s;
  if (s == ConnectionState::Checking) checkingSince_ = SteadyClock::now();
  // The callback is copied under the lock and handed to emit() instead of being called here.
  if (auto cb = stateCb_) emit([cb, s] { cb(s); });
}

ConnectionState AgentCore::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::optional<CandidatePair> AgentCore::selectedPair() const {
  std::lock_guard lk(mu_);
  if (!selected_) return std::nullopt;
  return CandidatePair{selected_->local, selected_->remote};
}

Error AgentCore::addRemoteCandidate(const Candidate& c, const std::string& ufrag) {
  return locked([&]() -> Error {
    if (closed_) return errorf("ICE agent is closed");
    if (c.component != 1)
      return errorf("candidate of component {}: only component 1 is used", c.component);
    // Port 0 is accepted only for active TCP candidates.
    if (c.port == 0 && c.tcpType != TcpType::active) return errorf("candidate with port 0");
    // A candidate is ignored only when both ufrags are known and differ; an empty ufrag on either
    // side lets it through.
    if (!ufrag.empty() && !gen_->remote.ufrag.empty() && ufrag != gen_->remote.ufrag)
      return {};  // an older generation's candidate
    // A repeat of the same protocol, address, port and TCP type is ignored without an error.
    for (const auto& r : remotes_) {
      if (r.protocol == c.protocol && r.address == c.address && r.port == c.port &&
          r.tcpType == c.tcpType)
        return {};
    }
    remotes_.push_back(c);
    addPairsFor(nullptr, &remotes_.back());
    return {};
  });
}

void AgentCore::restart() {
  locked([&] {
    if (closed_) return;
    gen_ = std::make_shared<Generation>(Generation{randomCredentials(), {}});
    locals_.clear();
    remotes_.clear();
    // The selected pair and keepalive transactions stay, so the current path remains alive through
    // the restart.
    std::erase_if(pairs_, [&](const auto& p) { return p != selected_; });
    triggered_.clear();
    std::erase_if(txns_,
                  [](const auto& kv) { return kv.second.kind != Transaction::Kind::keepalive; });
    nominating_.reset();
    firstValidAt_.reset();
    gathering_ = false;
    pendingGather_ = 0;
    // A restart often follows a change of network: the next gathering opens
    // fresh sockets on the addresses there are now.
    if (privateMux_) {
      // The private mux is retired rather than closed, since the selected pair may still use its
      // sockets; the mux retired by the previous restart is closed now. Relays follow the same
      // rule.
      if (retiredMux_) retiredMux_->close();
      retiredMux_ = std::move(privateMux_);
      udpLinks_.clear();
    }
    for (auto& r : retiredRelays_) r->close();
    retiredRelays_ = std::move(relays_);
    relays_.clear();
  });
}

bool AgentCore::send(Bytes packet) {
  std::shared_ptr<Link> link;
  Endpoint to;
  {
    // The link and endpoint are copied under the lock, and the send happens after releasing it.
    std::lock_guard lk(mu_);
    if (!selected_ || !selected_->link || closed_) return false;
    link = selected_->link;
    to = selected_->remoteEp;
  }
  link->sendTo(to, packet);
  return true;
}

void AgentCore::close() {
  std::vector<std::shared_ptr<Pair>> pairs;
  std::shared_ptr<UdpMux> privateMux;
  std::vector<std::shared_ptr<RelayLink>> relays;
  // Resources are moved out under the lock and closed after releasing it. A second close finds
  // closed_ set and does nothing.
  locked([&] {
    if (closed_) return;
    setState(ConnectionState::Closed);
    closed_ = true;
    pairs.swap(pairs_);
    if (selected_) pairs.push_back(selected_);
    selected_.reset();
    nominating_.reset();
    triggered_.clear();
    txns_.clear();
    udpLinks_.clear();
    privateMux.swap(privateMux_);
    if (retiredMux_) retiredMux_->close();
    retiredMux_.reset();
    relays.swap(relays_);
    relays.insert(relays.end(), retiredRelays_.begin(), retiredRelays_.end());
    retiredRelays_.clear();
  });
  for (auto& r : relays) r->close();
  if (config_.udpMux) config_.udpMux->detach(this);
  if (config_.tcpMux) config_.tcpMux->detach(this);
  if (privateMux) privateMux->close();
  for (auto& p : pairs) {
    if (auto tcp = std::dynamic_pointer_cast<TcpLink>(p->link)) tcp->close();
  }
  // The timer is cancelled on the event loop, and the captured shared pointer keeps the core alive
  // until then.
  asio::post(eventLoop(), [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

// Only traffic the selected pair accepts refreshes lastRx_. Such traffic brings a Disconnected or
// Failed agent back to Connected.
void AgentCore::trafficArrived(const std::shared_ptr<Link>& link, const Endpoint& from) {
  // Liveness is the selected pair's: checks on other pairs say nothing
  // about the path the data takes.
  if (!selected_ || !pairUsable(*selected_, link, from)) return;
  lastRx_ = SteadyClock::now();
  if (selected_ && (state_ == ConnectionState::Disconnected || state_ == ConnectionState::Failed))
    setState(ConnectionState::Connected);
}

// With the defaults, a connected agent becomes Disconnected after 5 s of silence and Failed after
// 20 s (5 + 15). A Checking agent with no selected pair fails after 20 s in Checking.
void AgentCore::checkTimeouts(SteadyTime now) {
  auto silent = now - lastRx_;
  switch (state_) {
    case ConnectionState::Connected:
    case ConnectionState::Completed:
      if (silent > config_.disconnectedTimeout) setState(ConnectionState::Disconnected);
      break;
    case ConnectionState::Disconnected:
      if (silent > config_.disconnectedTimeout + config_.failedTimeout)
        setState(ConnectionState::Failed);
      break;
    case ConnectionState::Checking:
      if (!selected_ && now - checkingSince_ > config_.disconnectedTimeout + config_.failedTimeout)
        setState(ConnectionState::Failed);
      break;
    default:
      break;
  }
}

// Once closed_ is set this does no work, even if a wait was already pending.
void AgentCore::tick() {
  locked([&] {
    if (closed_) return;
    auto now = SteadyClock::now();
    retransmit(now);
    nextCheck();
    nominate(now);
    keepalive(now);
    checkTimeouts(now);
  });
}

}  // namespace quillon::rtc::ice
