/*
 * Test helpers for driving ICE agents in one process. AgentProbe turns an agent's callbacks into
 * lists guarded by one mutex, and notifies a condition variable so the wait methods can block
 * until a predicate holds or a timeout passes. AgentPair creates a controlling and a controlled
 * agent and has each probe forward local candidates to the other agent. start() must follow
 * construction to exchange credentials and begin gathering. The destructor closes both agents and
 * drains the event loop before the probes go away.
 */
#include "tests/support/agent_pair.h"

#include <asio/post.hpp>
#include <future>

#include "rtc/ice/loop.h"

namespace quillon::testing {

using rtc::ice::Agent;
using rtc::ice::Candidate;
using rtc::ice::ConnectionState;

void AgentProbe::attach(const std::shared_ptr<Agent>& a,
                        std::function<void(const Candidate&)> forward) {
  // forward is called before mu_ is taken, so the peer's addRemoteCandidate never runs under this
  // probe's lock. An empty optional marks the end of gathering and only bumps ends_.
  a->onLocalCandidate([this, forward](std::optional<Candidate> c) {
    if (c && forward) forward(*c);
    std::lock_guard lk(mu_);
    if (c)
      candidates_.push_back(*c);
    else
      ends_++;
    cv_.notify_all();
  });
  a->onStateChange([this](ConnectionState s) {
    std::lock_guard lk(mu_);
    states_.push_back(s);
    cv_.notify_all();
  });
  a->setReceiver([this](rtc::Bytes p) {
    std::lock_guard lk(mu_);
    packets_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  });
}

// The predicate runs with mu_ held, so it may read the recorded vectors directly.
template <class P>
bool AgentProbe::waitFor(Duration timeout, P pred) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, pred);
}

bool AgentProbe::waitState(ConnectionState s, Duration timeout) {
  // Only the latest state counts: an agent that reached the state and has already left it does not
  // satisfy the wait.
  return waitFor(timeout, [&] { return !states_.empty() && states_.back() == s; });
}
bool AgentProbe::waitEndOfCandidates(int n, Duration timeout) {
  return waitFor(timeout, [&] { return ends_ >= n; });
}
bool AgentProbe::waitPackets(size_t n, Duration timeout) {
  return waitFor(timeout, [&] { return packets_.size() >= n; });
}

std::vector<ConnectionState> AgentProbe::states() {
  std::lock_guard lk(mu_);
  return states_;
}
std::vector<Candidate> AgentProbe::candidates() {
  std::lock_guard lk(mu_);
  return candidates_;
}
std::vector<std::vector<uint8_t>> AgentProbe::packets() {
  std::lock_guard lk(mu_);
  return packets_;
}

AgentPair::AgentPair(rtc::ice::Config ca, rtc::ice::Config cb)
    : a(Agent::create(std::move(ca), rtc::ice::Role::controlling)),
      b(Agent::create(std::move(cb), rtc::ice::Role::controlled)) {
  // Each callback holds only a weak_ptr to the other agent, so neither agent keeps the other alive
  // through its callbacks. Once the peer is gone the candidate is dropped.
  std::weak_ptr<Agent> wa = a, wb = b;
  pa.attach(a, [wb](const Candidate& c) {
    if (auto peer = wb.lock()) (void)peer->addRemoteCandidate(c);
  });
  pb.attach(b, [wa](const Candidate& c) {
    if (auto peer = wa.lock()) (void)peer->addRemoteCandidate(c);
  });
}

// The drain runs after both closes, so no callback still queued for a or b can reach pa or pb
// after they are destroyed.
AgentPair::~AgentPair() {
  a->close();
  b->close();
  drainEventLoop();
}

void drainEventLoop() {
  std::promise<void> done;
  asio::post(rtc::eventLoop(), [&] { done.set_value(); });
  done.get_future().wait();
}

void AgentPair::start() {
  auto ca = a->localCredentials(), cb = b->localCredentials();
  a->setRemoteCredentials(cb.ufrag, cb.pwd);
  b->setRemoteCredentials(ca.ufrag, ca.pwd);
  a->gather();
  b->gather();
}

// After the restarts, start() exchanges the fresh credentials and gathers again.
void AgentPair::restart() {
  a->restart();
  b->restart();
  start();
}

bool AgentPair::waitConnected(Duration timeout) {
  return pa.waitState(ConnectionState::Connected, timeout) &&
         pb.waitState(ConnectionState::Connected, timeout);
}

}  // namespace quillon::testing
