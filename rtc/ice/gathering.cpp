// Gathering: host candidates on the UDP sockets and for TCP, server-reflexive
// candidates from STUN servers, relay candidates from TURN servers (a link
// per allocation). With the relay transport policy only the last.
#include <asio/ip/udp.hpp>

#include "rtc/ice/agent_core.h"
#include "rtc/ice/loop.h"
#include "rtc/ice/relay_link.h"
#include "rtc/ice/stun_url.h"
#include "rtc/ice/tcp_mux.h"
#include "rtc/ice/udp_mux.h"

namespace quillon::rtc::ice {
namespace {

// Retransmission timeout for Binding requests to STUN servers; each request's first deadline is
// set this far after it is sent.
constexpr auto kSrflxRto = std::chrono::milliseconds(500);

// Relays over UDP before TCP before TLS: each adds a little to the path.
uint16_t relayLocalPreference(turn::Transport t) {
  return t == turn::Transport::udp ? 65535 : t == turn::Transport::tcp ? 49151 : 32767;
}

// Candidates that share type, protocol, base address and server text get the same foundation. The
// hash is reduced below 4,000,000,000, so the text has at most ten digits.
std::string foundationFor(CandidateType t, Protocol p, const asio::ip::address& base,
                          std::string_view server = {}) {
  std::string key = fmt::format("{}/{}/{}/{}", toString(t), toString(p), base.to_string(), server);
  return std::to_string(std::hash<std::string>{}(key) % 4000000000u);
}

// TCP direction preferences of RFC 6544 4.2, below every UDP host candidate.
uint16_t tcpLocalPreference(TcpType t, size_t index) {
  // Worked: active at index 0 gives (6<<13)+8191 = 57343, passive 40959, so 24575. UDP host
  // preferences run from 57535 to 65535, so every one stays above these.
  uint16_t dir = t == TcpType::active ? 6 : t == TcpType::passive ? 4 : 2;
  return uint16_t((dir << 13) + 8191 - std::min<size_t>(index, 8191));
}

}  // namespace

// Runs one gathering at a time. Bumping the cycle lets asynchronous results of an earlier
// gathering recognise themselves as stale and be dropped.
void AgentCore::gather() {
  locked([&] {
    if (closed_ || gathering_) return;
    gathering_ = true;
    cycle_++;
    auto self = shared_from_this();

    bool relayOnly = config_.transportPolicy == TransportPolicy::relay;
    bool udp =
        !relayOnly && (policy_.allows(NetworkType::udp4) || policy_.allows(NetworkType::udp6));
    if (udp) {
      if (config_.udpMux) {
        // The shared mux takes this agent under its local ufrag and hands back its UDP links.
        udpLinks_ = config_.udpMux->attach(gen_->local.ufrag, self);
      } else if (!privateMux_) {
        // The private mux is opened once, on port 0, with a copy of the policy that has the TCP
        // types removed; if open fails, no UDP host candidates come from it.
        AddressPolicy p = policy_;
        std::erase_if(p.networkTypes, [](NetworkType t) {
          return t == NetworkType::tcp4 || t == NetworkType::tcp6;
        });
        if (!UdpMux::open(0, p, privateMux_))
          udpLinks_ = privateMux_->attach(gen_->local.ufrag, self);
      }
    }
    size_t index = 0;
    for (const auto& link : udpLinks_) {
      Endpoint ep = link->localEndpoint();
      Candidate c;
      c.type = CandidateType::host;
      c.protocol = Protocol::udp;
      c.address = ep.address();
      c.port = ep.port();
      c.foundation = foundationFor(c.type, c.protocol, c.address);
      // Earlier links get higher preference: 65535, 65534 and so on, floored at 57535 once the
      // index reaches 8000.
      c.priority = candidatePriority(c.type, uint16_t(65535 - std::min<size_t>(index++, 8000)));
      addLocal({c, link});
    }

    index = 0;
    // Under the relay policy no TCP host candidates are made.
    for (const auto& addr :
         relayOnly ? std::vector<asio::ip::address>{} : policy_.addresses(false)) {
      Candidate c;
      c.type = CandidateType::host;
      c.protocol = Protocol::tcp;
      c.address = addr;
      c.foundation = foundationFor(c.type, c.protocol, addr);
      // A passive candidate only where the configured TCP mux serves that address, at the mux's
      // port.
      if (config_.tcpMux && config_.tcpMux->serves(addr)) {
        c.tcpType = TcpType::passive;
        c.port = config_.tcpMux->port();
        c.priority = candidatePriority(c.type, tcpLocalPreference(c.tcpType, index));
        addLocal({c, nullptr});
      }
      // The same Candidate is reused, so the active one shares address and foundation with the
      // passive one.
      c.tcpType = TcpType::active;
      c.port = 9;  // the discard port: active candidates are never connected to
      c.priority = candidatePriority(c.type, tcpLocalPreference(c.tcpType, index));
      addLocal({c, nullptr});
      index++;
    }
    if (config_.tcpMux && !relayOnly) config_.tcpMux->attach(gen_->local.ufrag, self);

    // Each URL goes to both gatherers; each one ignores the schemes that are not its own.
    for (const auto& server : config_.servers) {
      for (const auto& url : server.urls) {
        gatherServerReflexive(url);
        gatherRelay(server, url);
      }
    }
    // Finishes at once when no server work is pending, for example with no servers or every URL
    // rejected before any resolution started.
    if (pendingGather_ == 0) finishGathering();
  });
}

// A candidate equal in type, protocol, address, port and TCP type to one already held is dropped,
// so two servers reporting the same mapping add it once.
void AgentCore::addLocal(LocalCandidate lc) {
  for (const auto& l : locals_) {
    if (l.cand.type == lc.cand.type && l.cand.protocol == lc.cand.protocol &&
        l.cand.address == lc.cand.address && l.cand.port == lc.cand.port &&
        l.cand.tcpType == lc.cand.tcpType)
      return;
  }
  locals_.push_back(std::move(lc));
  const auto& added = locals_.back();
  // The callback and a copy of the candidate go into the emitted task.
  if (auto cb = candidateCb_) emit([cb, c = added.cand] { cb(c); });
  // Server-reflexive candidates are checked through their base.
  if (added.cand.type != CandidateType::srflx) addPairsFor(&added, nullptr);
}

void AgentCore::gatherServerReflexive(const std::string& url) {
  ServerUrl u;
  // Parse errors are left to gatherRelay, so a malformed URL is reported once; "stuns" URLs are
  // ignored here.
  if (parseServerUrl(url, u) || u.scheme != "stun") return;  // TURN: the relay gatherer's part
  // Binding requests leave from the UDP links, so without them there is nothing to send.
  if (udpLinks_.empty()) return;
  // One count for the resolution; each request adds its own, so gathering waits for every answer.
  pendingGather_++;
  // The handler captures the resolver, keeping it alive until the resolution completes.
  auto resolver = std::make_shared<asio::ip::udp::resolver>(eventLoop());
  uint64_t cycle = cycle_;
  resolver->async_resolve(
      u.host, std::to_string(u.port),
      [self = shared_from_this(), resolver, cycle](std::error_code ec,
                                                   asio::ip::udp::resolver::results_type rs) {
        self->locked([&] {
          if (self->closed_ || cycle != self->cycle_) return;
          if (!ec) {
            for (const auto& r : rs) {
              Endpoint server = r.endpoint();
              for (const auto& link : self->udpLinks_) {
                // Requests go only from links of the server's address family: an IPv4 server gets
                // them from IPv4 links only.
                if (link->localEndpoint().address().is_v4() != server.address().is_v4()) continue;
                auto req = stun::Message::make(stun::Method::binding, stun::Class::request);
                Transaction t;
                t.kind = Transaction::Kind::srflx;
                t.link = link;
                t.to = server;
                t.wire = req.encode({}, true);
                t.rto = kSrflxRto;
                t.next = SteadyClock::now() + t.rto;
                t.cycle = cycle;
                self->transmit(link, server, t.wire);
                // Stored under the transaction id so the response can be matched back to its link
                // and server.
                self->txns_[req.transactionId] = std::move(t);
                self->pendingGather_++;
              }
            }
          }
          // The resolution's count is released only after the request counts were added, so the
          // counter cannot reach zero in between.
          self->gatherDone();  // the resolution itself
        });
      });
}

void AgentCore::onSrflxResponse(const Transaction& t, const stun::Message& m) {
  // Servers of the older standard answer with MAPPED-ADDRESS only.
  Endpoint mapped;
  // The getters return an error when the attribute is absent, so a success answer with either
  // attribute is enough.
  bool found =
      m.cls == stun::Class::success && (!m.getXorAddress(stun::attr::xorMappedAddress, mapped) ||
                                        !m.getAddress(stun::attr::mappedAddress, mapped));
  // A mapping equal to the base means no translation happened; the candidate would only repeat the
  // host one.
  if (found && mapped != t.link->localEndpoint()) {
    Endpoint base = t.link->localEndpoint();
    Candidate c;
    c.type = CandidateType::srflx;
    c.protocol = Protocol::udp;
    c.address = mapped.address();
    c.port = mapped.port();
    c.hasRelated = true;
    c.relatedAddress = base.address();
    c.relatedPort = base.port();
    // The server's address is part of the foundation, so mappings learned through different
    // servers get different foundations.
    c.foundation = foundationFor(c.type, c.protocol, base.address(), t.to.address().to_string());
    c.priority = candidatePriority(c.type, 65535);
    addLocal({c, t.link});
  }
  // Released for error answers and for identical mappings too.
  gatherDone();
}

void AgentCore::gatherRelay(const Server& server, const std::string& url) {
  ServerUrl u;
  Error bad = parseServerUrl(url, u);
  // STUN URLs are left to the reflexive gatherer; parse errors fall through to be reported here.
  if (!bad && u.scheme != "turn" && u.scheme != "turns") return;
  // TURN over DTLS (turns: with UDP) is not spoken here.
  if (!bad && u.scheme == "turns" && u.transport == "udp")
    bad = errorf("ICE server URL {}: TURN over DTLS is not supported", url);
  if (bad) {
    if (auto cb = candidateErrorCb_) emit([cb, url, bad] { cb(url, bad); });
    return;
  }
  turn::ClientConfig tc;
  tc.serverName = u.host;
  // "turns" is always TLS, "turn" with transport=tcp is TCP, and "turn" without a query or with
  // transport=udp is UDP.
  tc.transport = u.scheme == "turns"    ? turn::Transport::tls
                 : u.transport == "tcp" ? turn::Transport::tcp
                                        : turn::Transport::udp;
  tc.username = server.username;
  tc.password = server.credential;
  pendingGather_++;
  // A UDP resolver is used for every transport, since only host and port are looked up; the first
  // result becomes the server address.
  auto resolver = std::make_shared<asio::ip::udp::resolver>(eventLoop());
  uint64_t cycle = cycle_;
  resolver->async_resolve(
      u.host, std::to_string(u.port),
      [self = shared_from_this(), resolver, cycle, url, tc](
          std::error_code ec, asio::ip::udp::resolver::results_type rs) mutable {
        if (ec || rs.empty()) {
          Error err =
              errorf("TURN server {}: {}", tc.serverName, ec ? ec.message() : "no address found");
          // A failed resolution goes through onRelayAllocated, so error reporting and count
          // release happen in one place, under the lock.
          self->locked([&] { self->onRelayAllocated(cycle, url, nullptr, err, {}); });
          return;
        }
        tc.server = rs.begin()->endpoint();
        auto client = turn::Client::create(eventLoop(), tc);
        // The weak pointer keeps a pending allocation from holding the agent alive; if the agent
        // is gone by then, the allocation is closed.
        client->allocate([weak = std::weak_ptr<AgentCore>(self), cycle, url, client](
                             Error err, const turn::Allocation& a) {
          auto self = weak.lock();
          if (!self) return client->close();
          self->locked([&] { self->onRelayAllocated(cycle, url, client, err, a); });
        });
      });
}

void AgentCore::onRelayAllocated(uint64_t cycle, const std::string& url,
                                 std::shared_ptr<turn::Client> client, Error err,
                                 const turn::Allocation& a) {
  // The client of a stale or closed gathering is closed so its allocation does not linger.
  if (closed_ || cycle != cycle_) {
    if (client) client->close();
    return;
  }
  if (err) {
    if (auto cb = candidateErrorCb_) emit([cb, url, err] { cb(url, err); });
    gatherDone();
    return;
  }
  auto link = std::make_shared<RelayLink>(client, a.relayed);
  // The link feeds received packets to this agent through a weak reference.
  link->start(weak_from_this());
  relays_.push_back(link);
  Candidate c;
  c.type = CandidateType::relay;
  c.protocol = Protocol::udp;
  c.address = a.relayed.address();
  c.port = a.relayed.port();
  c.hasRelated = true;
  // The related address is the client's address as the TURN server saw it.
  c.relatedAddress = a.mapped.address();
  c.relatedPort = a.mapped.port();
  c.foundation = foundationFor(c.type, c.protocol, a.mapped.address(), url);
  // The preference depends on the transport to the TURN server, as relayLocalPreference orders it.
  c.priority = candidatePriority(c.type, relayLocalPreference(client->transport()));
  addLocal({c, link});
  gatherDone();
}

void AgentCore::gatherDone() {
  // The zero check keeps the counter from wrapping. Finishing happens only while gathering_ is
  // set, so a late completion after finishGathering does not finish a second time.
  if (pendingGather_ > 0 && --pendingGather_ == 0 && gathering_) finishGathering();
}

void AgentCore::finishGathering() {
  gathering_ = false;
  auto cb = candidateCb_;
  auto done = gatheringDoneCb_;
  // Both run in one task, so the end-of-candidates call (nullopt) always comes before the done
  // callback.
  emit([cb, done] {
    if (cb) cb(std::nullopt);
    if (done) done();
  });
}

}  // namespace quillon::rtc::ice
