// Connectivity checks: pairs, Binding requests and responses, triggered
// checks, role conflicts, nomination and keep-alives.
#include <algorithm>

#include "base/random.h"
#include "rtc/ice/agent_core.h"
#include "rtc/ice/loop.h"
#include "rtc/ice/relay_link.h"
#include "rtc/ice/tcp_link.h"
#include "rtc/ice/udp_mux.h"

namespace quillon::rtc::ice {
namespace {

// Worked example for a check: it is sent at 0 ms, then resent at 250, 750, 1750, 3350, 4950 and
// 6550 ms as the timeout doubles to the cap. That is seven sends; the pair fails at 8150 ms if
// none is answered.
constexpr auto kCheckRto = std::chrono::milliseconds(250);
constexpr auto kMaxCheckRto = std::chrono::milliseconds(1600);
constexpr int kMaxCheckTries = 7;
constexpr int kMaxSrflxTries = 3;
// The cap counts every entry in pairs_, whatever its generation. Past it, addPair returns null.
constexpr size_t kMaxPairs = 100;
// The controlling agent nominates the best valid pair once no better pair is
// still being checked, or this long after the first pair became valid.
constexpr auto kNominationWait = std::chrono::milliseconds(1000);
// Keepalive transactions are never resent. This is how long after sending one stays in txns_, so
// that a late answer still matches.
constexpr auto kKeepaliveLifetime = std::chrono::seconds(10);
// Delay before closing the previous generation's links after a new pair is selected.
constexpr auto kOldLinkGrace = std::chrono::seconds(2);

// Anything not IPv4 counts as IPv6, so an IPv4 local is never paired with an IPv6 remote.
bool sameFamily(const asio::ip::address& a, const asio::ip::address& b) {
  return a.is_v4() == b.is_v4();
}

}  // namespace

// This is the priority the peer gives us if it learns us as peer-reflexive from this check: type
// preference 110 in the top byte, with the local candidate's low 24 bits kept. Example: local
// 2130706431 (126<<24 | 0xFFFFFF) becomes 1862270975.
uint32_t AgentCore::prflxPriority(const Candidate& local) const {
  return (typePreference(CandidateType::prflx) << 24) | (local.priority & 0x00FFFFFF);
}

// G is the controlling side's priority and D the controlled side's, so both agents compute the
// same value for a pair. Example: G=100, D=50 gives (50<<32) + 200 + 1; with the roles swapped the
// last term is 0.
uint64_t AgentCore::pairPriority(const Candidate& local, const Candidate& remote) const {
  uint64_t g = role_ == Role::controlling ? local.priority : remote.priority;
  uint64_t d = role_ == Role::controlling ? remote.priority : local.priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// USERNAME puts the receiver's ufrag first, which handleRequest on the other side reads before the
// ':'. The message is signed later with the peer's password. The tie-breaker lets the peer detect
// a role conflict.
stun::Message AgentCore::checkRequest(const Pair& p) const {
  auto req = stun::Message::make(stun::Method::binding, stun::Class::request);
  req.addString(stun::attr::username, p.gen->remote.ufrag + ":" + p.gen->local.ufrag);
  req.addU32(stun::attr::priority, prflxPriority(p.local));
  req.addU64(role_ == Role::controlling ? stun::attr::iceControlling : stun::attr::iceControlled,
             tieBreaker_);
  return req;
}

// Exactly one argument is expected to be non-null. A new local is paired with every known remote;
// a new remote is paired with every local. Only host and relay locals form pairs, since their link
// is what sends.
void AgentCore::addPairsFor(const LocalCandidate* lc, const Candidate* remote) {
  auto consider = [&](const LocalCandidate& l, const Candidate& r) {
    const Candidate& c = l.cand;
    if ((c.type != CandidateType::host && c.type != CandidateType::relay) ||
        c.protocol != r.protocol || !sameFamily(c.address, r.address))
      return;
    // UDP pairs go through the socket or the relay; TCP pairs only from our
    // active side to the peer's passive side (the other way the peer
    // connects to us).
    if (c.protocol == Protocol::udp) {
      // A UDP local without a link has nothing to send on, so it gets no pair.
      if (l.link) addPair(c, r, l.link);
    } else if (c.tcpType == TcpType::active && r.tcpType == TcpType::passive) {
      // The TCP pair starts without a link; sendCheck opens the connection first.
      addPair(c, r, nullptr);
    }
  };
  if (lc) {
    for (const auto& r : remotes_) consider(*lc, r);
  } else {
    for (const auto& l : locals_) consider(l, *remote);
  }
}

std::shared_ptr<Pair> AgentCore::addPair(const Candidate& local, const Candidate& remote,
                                         std::shared_ptr<Link> link) {
  Endpoint rep(remote.address, remote.port);
  // Duplicates are looked for only within the current generation. A null link on either side
  // matches any link, so a request on a connection finds a pair made before the connection
  // existed.
  for (const auto& p : pairs_) {
    if (p->gen == gen_ && p->local == local && p->remoteEp == rep &&
        p->remote.protocol == remote.protocol && (!link || !p->link || p->link == link))
      return p;
  }
  // At the cap no pair is made and callers receive null.
  if (pairs_.size() >= kMaxPairs) return nullptr;
  auto p = std::make_shared<Pair>();
  p->gen = gen_;
  p->local = local;
  p->remote = remote;
  p->remoteEp = rep;
  p->link = std::move(link);
  p->priority = pairPriority(local, remote);
  pairs_.push_back(p);
  return p;
}

void AgentCore::transmit(const std::shared_ptr<Link>& link, const Endpoint& to,
                         const std::vector<uint8_t>& wire) {
  link->sendTo(to, Bytes(wire.data(), wire.size()));
}

// Without the peer's password the request cannot be signed, so nothing is sent and the pair's
// state is unchanged; nextCheck may pick it again.
void AgentCore::sendCheck(const std::shared_ptr<Pair>& p) {
  if (p->gen->remote.pwd.empty()) return;
  if (!p->link) {
    // An active TCP pair connects first and sends its check once connected.
    if (p->connecting) return;
    // connecting stops a second connect while the first is pending, since nextCheck or a triggered
    // check can reach the same pair again.
    p->connecting = true;
    p->state = Pair::State::inProgress;
    // The weak pointer lets the agent be destroyed while connecting. The finished connection is
    // then closed rather than kept.
    std::weak_ptr<AgentCore> weak = shared_from_this();
    TcpLink::connect(p->local.address, p->remoteEp,
                     [weak, p](std::shared_ptr<TcpLink> link, std::string err) {
                       auto self = weak.lock();
                       if (!self) {
                         if (link) link->close();
                         return;
                       }
                       self->locked([&] {
                         p->connecting = false;
                         // A failed connect, or one that completes after close(), fails the pair
                         // and releases any connection.
                         if (!link || self->closed_) {
                           p->state = Pair::State::failed;
                           if (link) link->close();
                           return;
                         }
                         link->setSink(self);
                         link->start();
                         p->link = link;
                         // With p->link now set, this call takes the send path below, still under
                         // the lock.
                         self->sendCheck(p);
                       });
                     });
    return;
  }
  auto req = checkRequest(*p);
  // Only a nominating check carries USE-CANDIDATE; keepalives built from checkRequest never do.
  if (role_ == Role::controlling && p->useCandidate) req.add(stun::attr::useCandidate, {});
  Transaction t;
  t.kind = Transaction::Kind::check;
  t.pair = p;
  t.to = p->remoteEp;
  t.link = p->link;
  t.wire = req.encode(p->gen->remote.pwd, true);
  t.rto = kCheckRto;
  t.next = SteadyClock::now() + t.rto;
  // One transaction per pair at a time.
  std::erase_if(txns_, [&](const auto& kv) {
    return kv.second.kind == Transaction::Kind::check && kv.second.pair == p;
  });
  transmit(p->link, p->remoteEp, t.wire);
  txns_[req.transactionId] = std::move(t);
  p->state = Pair::State::inProgress;
  // The first check sent moves the agent from New to Checking; any other state is left alone.
  if (state_ == ConnectionState::New) setState(ConnectionState::Checking);
}

// The accept decision is made under the lock. deliver_ is copied and called only after unlocking,
// so the receiver may call back into the agent.
void AgentCore::onPacket(const std::shared_ptr<Link>& link, const Endpoint& from, Bytes data) {
  std::function<void(Bytes)> deliver;
  bool deliverIt = locked([&] {
    // drop_ sees every packet first, STUN included; a true result discards it.
    if (closed_ || (drop_ && drop_(data))) return false;
    if (stun::looksLikeStun(data)) {
      stun::Message m;
      // STUN that fails to parse, and methods other than Binding, are dropped. Indications match
      // neither branch. STUN is never passed to deliver.
      if (stun::Message::parse(data, m) || m.method != stun::Method::binding) return false;
      if (m.cls == stun::Class::request)
        handleRequest(link, from, m);
      else if (m.cls == stun::Class::success || m.cls == stun::Class::error)
        handleResponse(link, from, m);
      return false;
    }
    // Other packets only from a peer that proved itself with a check.
    bool known = selected_ && pairUsable(*selected_, link, from);
    // Other packets are accepted from the selected pair's source, or from any pair on which the
    // peer sent an authenticated check or our check succeeded; everything else is discarded.
    for (size_t i = 0; !known && i < pairs_.size(); i++)
      known = pairUsable(*pairs_[i], link, from) &&
              (pairs_[i]->requestSeen || pairs_[i]->state == Pair::State::succeeded);
    if (!known) return false;
    trafficArrived(link, from);
    deliver = deliver_;
    return true;
  });
  // With no deliver callback set, an accepted packet is simply dropped.
  if (deliverIt && deliver) deliver(data);
}

// On UDP one socket serves many peers, so the source endpoint must match the pair. A TCP
// connection has a single peer, so the link alone decides.
bool AgentCore::pairUsable(const Pair& p, const std::shared_ptr<Link>& link,
                           const Endpoint& from) const {
  if (p.link != link) return false;
  return link->protocol() == Protocol::tcp || p.remoteEp == from;
}

// Answers a peer's Binding request and settles role conflicts. It then records the pair the
// request came on, adding a peer-reflexive remote and a triggered check when needed.
void AgentCore::handleRequest(const std::shared_ptr<Link>& link, const Endpoint& from,
                              const stun::Message& m) {
  auto user = m.getString(stun::attr::username);
  if (!user) return;
  // The text before the first ':' is our ufrag; with no ':' the whole USERNAME is used.
  std::string ufrag = user->substr(0, user->find(':'));
  // The current generation, or the selected pair's while a restart runs.
  std::shared_ptr<Generation> gen;
  // During a restart, requests with the old selected pair's ufrag are still answered, so that pair
  // keeps working.
  if (ufrag == gen_->local.ufrag)
    gen = gen_;
  else if (selected_ && ufrag == selected_->gen->local.ufrag)
    gen = selected_->gen;
  if (!gen) return;

  auto respond = [&](stun::Message resp) {
    auto wire = resp.encode(gen->local.pwd, true);
    transmit(link, from, wire);
  };
  // A true result here is an integrity failure. It is answered with 401, signed with our password,
  // and nothing else changes.
  if (m.verifyIntegrity(gen->local.pwd)) {
    auto resp = stun::Message::responseTo(m, stun::Class::error);
    resp.addErrorCode(401, "Unauthorized");
    respond(std::move(resp));
    return;
  }

  // Role conflicts (RFC 8445 7.3.1.1): the larger tie-breaker controls.
  auto theirControlling = m.getU64(stun::attr::iceControlling);
  auto theirControlled = m.getU64(stun::attr::iceControlled);
  // Both sides controlling: with our tie-breaker 7 and theirs 5 we answer 487 and stay
  // controlling. With ours 5 and theirs 7 we become controlled and answer with success.
  if (role_ == Role::controlling && theirControlling) {
    if (tieBreaker_ >= *theirControlling) {
      auto resp = stun::Message::responseTo(m, stun::Class::error);
      resp.addErrorCode(487, "Role Conflict");
      respond(std::move(resp));
      return;
    }
    role_ = Role::controlled;
  } else if (role_ == Role::controlled && theirControlled) {
    // Both sides controlled: a tie-breaker larger than or equal to theirs makes us controlling; a
    // smaller one sends 487 and keeps our role.
    if (tieBreaker_ >= *theirControlled) {
      role_ = Role::controlling;
    } else {
      auto resp = stun::Message::responseTo(m, stun::Class::error);
      resp.addErrorCode(487, "Role Conflict");
      respond(std::move(resp));
      return;
    }
  }

  // XOR-MAPPED-ADDRESS carries the source address the request arrived from.
  auto resp = stun::Message::responseTo(m, stun::Class::success);
  resp.addXorAddress(stun::attr::xorMappedAddress, from);
  respond(std::move(resp));
  trafficArrived(link, from);

  // For the old generation only the response above is sent; its pairs and candidates are left
  // untouched.
  if (gen != gen_) return;  // a consent check on the old selected pair

  // The local candidate the request came in on.
  const LocalCandidate* local = nullptr;
  // A UDP local matches by link identity. A TCP request arrives on a connection, which is matched
  // to the passive candidate on the same local address.
  Endpoint at = link->localEndpoint();
  for (const auto& l : locals_) {
    if ((l.cand.type != CandidateType::host && l.cand.type != CandidateType::relay) ||
        l.cand.protocol != link->protocol())
      continue;
    if (link->protocol() == Protocol::udp
            ? l.link == link
            : (l.cand.tcpType == TcpType::passive && l.cand.address == at.address())) {
      local = &l;
      break;
    }
  }
  // With no matching local, the link is one of our outgoing TCP connections and is found through
  // the pair holding it. If no pair holds it, the request is answered but not recorded.
  if (!local) {
    // A connection we opened: its active candidate.
    for (const auto& p : pairs_)
      if (p->link == link) {
        p->requestSeen = true;
        if (m.has(stun::attr::useCandidate) && role_ == Role::controlled) {
          p->nominated = true;
          if (p->state == Pair::State::succeeded) select(p);
        }
        return;
      }
    return;
  }

  // The remote candidate it came from, or a new peer-reflexive one.
  const Candidate* remote = nullptr;
  // UDP remotes match by address and port. TCP remotes match an active candidate by address only,
  // since the source port is the connection's.
  for (const auto& r : remotes_) {
    bool tcp = r.protocol == Protocol::tcp;
    if (r.protocol == link->protocol() && r.address == from.address() &&
        (tcp ? r.tcpType == TcpType::active : r.port == from.port())) {
      remote = &r;
      break;
    }
  }
  // An unknown source becomes a peer-reflexive remote, using the request's PRIORITY (0 if absent).
  // It is added to remotes_, so later requests from it match.
  Candidate prflx;
  if (!remote) {
    prflx.type = CandidateType::prflx;
    prflx.protocol = link->protocol();
    prflx.address = from.address();
    prflx.port = from.port();
    prflx.priority = m.getU32(stun::attr::priority).value_or(0);
    prflx.foundation = cryptoRandomHex(4);
    if (prflx.protocol == Protocol::tcp) prflx.tcpType = TcpType::active;
    remotes_.push_back(prflx);
    remote = &remotes_.back();
  }
  Candidate r = *remote;
  // The pair takes the actual source port, so a TCP pair records the connection's port rather than
  // the signalled one.
  r.port = from.port();  // an active TCP peer's real port
  // Repeated requests reuse the matching pair; at the pair cap the request stays answered but
  // unrecorded.
  auto p = addPair(local->cand, r, link);
  if (!p) return;
  p->requestSeen = true;
  if (m.has(stun::attr::useCandidate) && role_ == Role::controlled) p->nominated = true;
  // A succeeded pair is selected once nominated. A waiting or failed pair is queued as a triggered
  // check, while one in progress or already queued is left alone.
  if (p->state == Pair::State::succeeded) {
    if (p->nominated) select(p);
  } else if (p->state != Pair::State::inProgress &&
             std::find(triggered_.begin(), triggered_.end(), p) == triggered_.end()) {
    p->state = Pair::State::waiting;
    triggered_.push_back(p);  // a triggered check
  }
}

// Unknown transaction IDs are ignored, including those replaced by a newer check on the same pair.
void AgentCore::handleResponse(const std::shared_ptr<Link>& link, const Endpoint& from,
                               const stun::Message& m) {
  auto it = txns_.find(m.transactionId);
  if (it == txns_.end()) return;
  Transaction t = std::move(it->second);
  // Server-reflexive answers come from a STUN server rather than the peer, so they skip the
  // integrity check.
  if (t.kind == Transaction::Kind::srflx) {
    txns_.erase(it);
    onSrflxResponse(t, m);
    return;
  }
  auto p = t.pair;
  // A response not signed with the peer's password is ignored and its transaction kept, so
  // retransmission continues.
  if (m.verifyIntegrity(p->gen->remote.pwd)) return;  // not from our peer
  txns_.erase(it);
  trafficArrived(link, from);
  // A keepalive answer only counts as traffic.
  if (t.kind == Transaction::Kind::keepalive) return;
  // Checks must be answered from where they went (symmetric paths).
  if (link != p->link || (link->protocol() == Protocol::udp && from != p->remoteEp)) {
    p->state = Pair::State::failed;
    return;
  }
  if (m.cls == stun::Class::error) {
    int code = 0;
    std::string reason;
    // 487 means the peer keeps its role, so ours flips and the pair is retried as a triggered
    // check. Any other code, or an unreadable one, fails the pair.
    if (!m.getErrorCode(code, reason) && code == 487) {
      role_ = role_ == Role::controlling ? Role::controlled : Role::controlling;
      p->state = Pair::State::waiting;
      triggered_.push_back(p);
    } else {
      p->state = Pair::State::failed;
    }
    return;
  }
  onCheckSucceeded(p);
}

// Only the first success sets firstValidAt_, which starts the nomination wait in nominate.
void AgentCore::onCheckSucceeded(const std::shared_ptr<Pair>& p) {
  p->state = Pair::State::succeeded;
  if (!firstValidAt_) firstValidAt_ = SteadyClock::now();
  // When controlling, success of the check carrying USE-CANDIDATE completes nomination. When
  // controlled, the pair is selected only if the peer already nominated it; otherwise selection
  // waits for a USE-CANDIDATE request in handleRequest.
  if (role_ == Role::controlling && p->useCandidate) {
    nominating_.reset();
    select(p);
  } else if (role_ == Role::controlled && p->nominated) {
    select(p);
  }
}

// Selecting the same pair again only refreshes lastRx_ and the state.
void AgentCore::select(const std::shared_ptr<Pair>& p) {
  if (selected_ != p) {
    auto old = selected_;
    selected_ = p;
    // Sockets and connections of an older generation are done with once
    // the new pair carries data; they close a little later so that packets
    // already on their way still arrive.
    if (old && old->gen != p->gen) {
      // A TCP connection reused by the new pair is not closed.
      auto tcp = std::dynamic_pointer_cast<TcpLink>(old->link);
      if (tcp == p->link) tcp.reset();
      // The handler holds the timer, so the timer lives until it fires. The closing runs whatever
      // error the wait ends with. Moving retiredMux_ into the handler leaves it null.
      auto timer = std::make_shared<asio::steady_timer>(eventLoop(), kOldLinkGrace);
      timer->async_wait([timer, tcp, mux = std::move(retiredMux_),
                         relays = std::move(retiredRelays_)](std::error_code) {
        if (tcp) tcp->close();
        if (mux) mux->close();
        for (auto& r : relays) r->close();
      });
      // Cleared because the contents of a moved-from vector are unspecified.
      retiredRelays_.clear();
    }
  }
  lastRx_ = SteadyClock::now();
  setState(ConnectionState::Connected);
}

void AgentCore::retransmit(SteadyTime now) {
  for (auto it = txns_.begin(); it != txns_.end();) {
    Transaction& t = it->second;
    if (t.kind == Transaction::Kind::keepalive) {
      // Keepalives expire kKeepaliveLifetime after sending, unanswered or not.
      if (now - t.next > kKeepaliveLifetime)
        it = txns_.erase(it);
      else
        ++it;
      continue;
    }
    if (now < t.next) {
      ++it;
      continue;
    }
    int maxTries = t.kind == Transaction::Kind::srflx ? kMaxSrflxTries : kMaxCheckTries;
    if (t.tries >= maxTries) {
      if (t.kind == Transaction::Kind::srflx) {
        // An exhausted srflx query calls gatherDone only if it belongs to the current gathering
        // cycle; one from an earlier cycle is just erased.
        bool current = t.cycle == cycle_;
        it = txns_.erase(it);
        if (current) gatherDone();
      } else {
        // A check that runs out of tries fails its pair. If that pair was being nominated,
        // nominating_ is cleared so nominate can pick another pair.
        t.pair->state = Pair::State::failed;
        if (nominating_ == t.pair) nominating_.reset();
        it = txns_.erase(it);
      }
      continue;
    }
    t.tries++;
    // The timeout doubles up to kMaxCheckRto for every kind, srflx included.
    t.rto = std::min(Duration(t.rto * 2), Duration(kMaxCheckRto));
    t.next = now + t.rto;
    transmit(t.link, t.to, t.wire);
    ++it;
  }
}

// Sends at most one check per call: the oldest queued triggered check if there is one, otherwise
// the highest-priority waiting pair of the current generation.
void AgentCore::nextCheck() {
  if (gen_->remote.pwd.empty()) return;
  // Queued pairs from an older generation, or no longer waiting, are discarded.
  while (!triggered_.empty()) {
    auto p = triggered_.front();
    triggered_.pop_front();
    if (p->gen == gen_ && p->state == Pair::State::waiting) {
      sendCheck(p);
      return;
    }
  }
  // The comparison is strict, so among equal priorities the earliest pair in pairs_ wins.
  std::shared_ptr<Pair> best;
  for (const auto& p : pairs_) {
    if (p->gen == gen_ && p->state == Pair::State::waiting &&
        (!best || p->priority > best->priority))
      best = p;
  }
  if (best) sendCheck(best);
}

// Only the controlling agent nominates, one pair at a time, and only after some pair has become
// valid.
void AgentCore::nominate(SteadyTime now) {
  if (role_ != Role::controlling || nominating_ || !firstValidAt_) return;
  // A selected pair from the old generation does not stop nomination after a restart.
  if (selected_ && selected_->gen == gen_) return;
  std::shared_ptr<Pair> best;
  for (const auto& p : pairs_) {
    if (p->gen == gen_ && p->state == Pair::State::succeeded &&
        (!best || p->priority > best->priority))
      best = p;
  }
  if (!best) return;
  bool betterPending = std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) {
    return p->gen == gen_ && p->priority > best->priority &&
           (p->state == Pair::State::waiting || p->state == Pair::State::inProgress);
  });
  // Example: the first pair became valid at T and a better pair is still pending. A call at T+400
  // ms returns without nominating, while one at T+1000 ms nominates the best valid pair anyway.
  // With no better pair pending, nomination is immediate.
  if (betterPending && now - *firstValidAt_ < kNominationWait) return;
  nominating_ = best;
  // useCandidate stays set, so every later check on this pair carries USE-CANDIDATE.
  best->useCandidate = true;
  sendCheck(best);
}

// Sends at most one Binding request per keepaliveInterval on the selected pair, using that pair's
// generation, which may be the one from before a restart.
void AgentCore::keepalive(SteadyTime now) {
  if (!selected_ || !selected_->link || now - lastKeepalive_ < config_.keepaliveInterval) return;
  // The interval restarts even when no request is sent for lack of a password.
  lastKeepalive_ = now;
  const auto& g = *selected_->gen;
  if (g.remote.pwd.empty()) return;
  auto req = checkRequest(*selected_);
  Transaction t;
  t.kind = Transaction::Kind::keepalive;
  t.pair = selected_;
  // next records the send time, which retransmit uses to expire the entry.
  t.next = now;
  transmit(selected_->link, selected_->remoteEp, req.encode(g.remote.pwd, true));
  txns_[req.transactionId] = std::move(t);
}

// Only pairs that had not succeeded are failed; a succeeded pair, the selected one included, keeps
// its state.
void AgentCore::onLinkClosed(const std::shared_ptr<Link>& link) {
  locked([&] {
    for (auto& p : pairs_)
      if (p->link == link && p->state != Pair::State::succeeded) p->state = Pair::State::failed;
  });
}

}  // namespace quillon::rtc::ice
