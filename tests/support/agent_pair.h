// ICE agents in one process that exchange credentials and candidates
// directly (as signaling would), and a probe that records what an agent
// reports so a test can wait for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/ice/agent.h"

namespace quillon::testing {

class AgentProbe {
 public:
  // Registers the probe's callbacks on a; each local candidate is also
  // handed to forward when given.
  void attach(const std::shared_ptr<rtc::ice::Agent>& a,
              std::function<void(const rtc::ice::Candidate&)> forward = {});

  bool waitState(rtc::ice::ConnectionState s, Duration timeout);
  bool waitEndOfCandidates(int n, Duration timeout);
  bool waitPackets(size_t n, Duration timeout);

  std::vector<rtc::ice::ConnectionState> states();
  std::vector<rtc::ice::Candidate> candidates();
  std::vector<std::vector<uint8_t>> packets();

 private:
  template <class P>
  bool waitFor(Duration timeout, P pred);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rtc::ice::ConnectionState> states_;
  std::vector<rtc::ice::Candidate> candidates_;
  std::vector<std::vector<uint8_t>> packets_;
  int ends_ = 0;
};

// Two agents wired to each other: credentials set both ways and candidates
// trickled across as they are found.
struct AgentPair {
  std::shared_ptr<rtc::ice::Agent> a, b;
  AgentProbe pa, pb;

  AgentPair(rtc::ice::Config ca, rtc::ice::Config cb);
  ~AgentPair();
  // Exchanges credentials and starts gathering on both.
  void start();
  // Restarts both agents (new credentials, new gathering) as an offer and
  // answer with the ICE-restart option would.
  void restart();
  bool waitConnected(Duration timeout);
};

// Waits until the event loop has run everything queued before this call, so
// that no callback of a closed agent is still on its way.
void drainEventLoop();

}  // namespace quillon::testing
