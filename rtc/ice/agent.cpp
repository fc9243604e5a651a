/*
 * Agent is a thin facade: each public method forwards to a shared AgentCore that holds all ICE
 * state. create() builds the core and routes the packets it receives into the Agent's own
 * receiver. It then starts the core before returning the agent.
 */
#include "rtc/ice/agent.h"

#include "rtc/ice/agent_core.h"

namespace quillon::rtc::ice {

std::string_view toString(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Checking:
      return "checking";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Completed:
      return "completed";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

std::shared_ptr<Agent> Agent::create(Config config, Role role) {
  auto core = std::make_shared<AgentCore>(std::move(config), role);
  std::shared_ptr<Agent> agent(new Agent(core));
  std::weak_ptr<Agent> weak = agent;
  // The core holds only a weak reference to the Agent, so the Agent is not kept alive by its own
  // core. Packets that arrive after the Agent is gone are dropped.
  core->setDeliver([weak](Bytes packet) {
    if (auto a = weak.lock()) a->deliver(packet);
  });
  core->start();
  return agent;
}

Agent::Agent(std::shared_ptr<AgentCore> core) : core_(std::move(core)) {}
// Destroying the Agent closes the core; the core can outlive it only while pending event-loop work
// still holds a reference.
Agent::~Agent() {
  core_->close();
}

void Agent::setRole(Role role) {
  core_->setRole(role);
}
Role Agent::role() const {
  return core_->role();
}
Credentials Agent::localCredentials() const {
  return core_->localCredentials();
}
void Agent::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  core_->setRemoteCredentials(ufrag, pwd);
}
void Agent::onLocalCandidate(CandidateCallback cb) {
  core_->onLocalCandidate(std::move(cb));
}
void Agent::onGatheringDone(std::function<void()> cb) {
  core_->onGatheringDone(std::move(cb));
}
void Agent::onStateChange(StateCallback cb) {
  core_->onStateChange(std::move(cb));
}
void Agent::onCandidateError(CandidateErrorCallback cb) {
  core_->onCandidateError(std::move(cb));
}
void Agent::gather() {
  core_->gather();
}
Error Agent::addRemoteCandidate(const Candidate& c, const std::string& ufrag) {
  return core_->addRemoteCandidate(c, ufrag);
}
void Agent::restart() {
  core_->restart();
}
ConnectionState Agent::state() const {
  return core_->state();
}
std::optional<CandidatePair> Agent::selectedPair() const {
  return core_->selectedPair();
}
bool Agent::send(Bytes packet) {
  return core_->send(packet);
}
void Agent::close() {
  core_->close();
}
void Agent::setInboundDrop(std::function<bool(Bytes)> drop) {
  core_->setInboundDrop(std::move(drop));
}

}  // namespace quillon::rtc::ice
