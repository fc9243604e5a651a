// The inside of the ICE agent: candidates, the check list, nomination,
// keep-alives and the connection state. Every packet handler and the timer
// run on the event loop; the public operations take the same lock, and
// callbacks run after it is released.
#pragma once

#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/ice/agent.h"
#include "rtc/ice/link.h"
#include "rtc/stun/message.h"
#include "rtc/turn/client.h"

namespace quillon::rtc::ice {

class UdpMux;
class RelayLink;

// The credentials of one ICE generation (a restart makes a new one).
struct Generation {
  Credentials local;
  Credentials remote;
};

struct LocalCandidate {
  Candidate cand;
  std::shared_ptr<Link> link;  // UDP: the socket or relay; TCP: none (one link per pair)
};

struct Pair {
  std::shared_ptr<Generation> gen;
  Candidate local;
  Candidate remote;
  Endpoint remoteEp;
  std::shared_ptr<Link> link;  // TCP active: set once connected
  uint64_t priority = 0;
  enum class State { waiting, inProgress, succeeded, failed } state = State::waiting;
  bool connecting = false;
  bool nominated = false;     // the peer nominated it (we are controlled)
  bool useCandidate = false;  // our current check on it nominates it (we are controlling)
  bool requestSeen = false;   // an authenticated check from the peer arrived on it
};

class AgentCore final : public LinkSink, public std::enable_shared_from_this<AgentCore> {
 public:
  AgentCore(Config config, Role role);
  void start();  // arms the timer

  void setRole(Role r);
  Role role() const;
  Credentials localCredentials() const;
  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  void onLocalCandidate(Agent::CandidateCallback cb);
  void onGatheringDone(std::function<void()> cb);
  void onStateChange(Agent::StateCallback cb);
  void onCandidateError(Agent::CandidateErrorCallback cb);
  void setDeliver(std::function<void(Bytes)> d);
  void gather();
  Error addRemoteCandidate(const Candidate& c, const std::string& ufrag);
  void restart();
  ConnectionState state() const;
  std::optional<CandidatePair> selectedPair() const;
  bool send(Bytes packet);
  void close();
  void setInboundDrop(std::function<bool(Bytes)> drop);

  void onPacket(const std::shared_ptr<Link>& link, const Endpoint& from, Bytes data) override;
  void onLinkClosed(const std::shared_ptr<Link>& link) override;

 private:
  struct Transaction {
    enum class Kind { check, keepalive, srflx } kind = Kind::check;
    std::shared_ptr<Pair> pair;  // check, keepalive
    std::shared_ptr<Link> link;  // srflx: the socket asked from
    Endpoint to;
    std::vector<uint8_t> wire;
    int tries = 1;
    Duration rto{};
    SteadyTime next{};
    uint64_t cycle = 0;
  };

  // Runs fn under the lock, then the callbacks it queued, outside it.
  template <class F>
  auto locked(F fn);
  void emit(std::function<void()> ev) { events_.push_back(std::move(ev)); }
  void setState(ConnectionState s);

  // Gathering.
  void addLocal(LocalCandidate lc);
  void gatherServerReflexive(const std::string& url);
  void onSrflxResponse(const Transaction& t, const stun::Message& m);
  void gatherRelay(const Server& server, const std::string& url);
  void onRelayAllocated(uint64_t cycle, const std::string& url, std::shared_ptr<turn::Client> c,
                        Error err, const turn::Allocation& a);
  void gatherDone();
  void finishGathering();

  // Checks.
  void addPairsFor(const LocalCandidate* lc, const Candidate* remote);
  std::shared_ptr<Pair> addPair(const Candidate& local, const Candidate& remote,
                                std::shared_ptr<Link> link);
  // A Binding request on the pair, without USE-CANDIDATE.
  stun::Message checkRequest(const Pair& p) const;
  void sendCheck(const std::shared_ptr<Pair>& p);
  void transmit(const std::shared_ptr<Link>& link, const Endpoint& to,
                const std::vector<uint8_t>& wire);
  void handleRequest(const std::shared_ptr<Link>& link, const Endpoint& from,
                     const stun::Message& m);
  void handleResponse(const std::shared_ptr<Link>& link, const Endpoint& from,
                      const stun::Message& m);
  void onCheckSucceeded(const std::shared_ptr<Pair>& p);
  void select(const std::shared_ptr<Pair>& p);
  void tick();
  void retransmit(SteadyTime now);
  void nextCheck();
  void nominate(SteadyTime now);
  void keepalive(SteadyTime now);
  void checkTimeouts(SteadyTime now);
  void schedule();
  void trafficArrived(const std::shared_ptr<Link>& link, const Endpoint& from);
  uint32_t prflxPriority(const Candidate& local) const;
  uint64_t pairPriority(const Candidate& local, const Candidate& remote) const;
  bool pairUsable(const Pair& p, const std::shared_ptr<Link>& link, const Endpoint& from) const;

  const Config config_;
  const AddressPolicy policy_;
  const uint64_t tieBreaker_;

  mutable std::mutex mu_;
  std::vector<std::function<void()>> events_;
  Role role_;
  ConnectionState state_ = ConnectionState::New;
  bool closed_ = false;
  std::shared_ptr<Generation> gen_;
  std::shared_ptr<UdpMux> privateMux_;
  // The private sockets of the generation before a restart: they carry the
  // old selected pair until a new one is chosen.
  std::shared_ptr<UdpMux> retiredMux_;
  std::vector<std::shared_ptr<Link>> udpLinks_;
  // The TURN allocations of this generation, and those of the generation
  // before a restart, kept like retiredMux_.
  std::vector<std::shared_ptr<RelayLink>> relays_;
  std::vector<std::shared_ptr<RelayLink>> retiredRelays_;

  bool gathering_ = false;
  uint64_t cycle_ = 0;
  int pendingGather_ = 0;  // STUN and TURN answers the gathering cycle waits for
  std::vector<LocalCandidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::deque<std::shared_ptr<Pair>> triggered_;
  std::map<stun::TransactionId, Transaction> txns_;
  std::shared_ptr<Pair> selected_;
  std::shared_ptr<Pair> nominating_;
  std::optional<SteadyTime> firstValidAt_;
  SteadyTime checkingSince_{};
  SteadyTime lastRx_{};
  SteadyTime lastKeepalive_{};

  Agent::CandidateCallback candidateCb_;
  std::function<void()> gatheringDoneCb_;
  Agent::StateCallback stateCb_;
  Agent::CandidateErrorCallback candidateErrorCb_;
  std::function<void(Bytes)> deliver_;
  std::function<bool(Bytes)> drop_;

  std::unique_ptr<asio::steady_timer> timer_;
};

template <class F>
auto AgentCore::locked(F fn) {
  std::vector<std::function<void()>> events;
  std::unique_lock lk(mu_);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    events.swap(events_);
    lk.unlock();
    for (auto& e : events) e();
  } else {
    auto result = fn();
    events.swap(events_);
    lk.unlock();
    for (auto& e : events) e();
    return result;
  }
}

}  // namespace quillon::rtc::ice
