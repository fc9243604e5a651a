// The ICE agent: one component, trickle, UDP and TCP, the lowest transport of
// the WebRTC chain.
//
// Typical use by a peer connection:
//
//   auto agent = ice::Agent::create(config, ice::Role::controlling);
//   agent->onLocalCandidate([](std::optional<ice::Candidate> c) { ... });  // nullopt: cycle over
//   agent->onStateChange([](ice::ConnectionState s) { ... });
//   agent->setReceiver([](Bytes packet) { ... });       // DTLS and the rest
//   agent->gather();                                    // after the local description
//   agent->setRemoteCredentials(ufrag, pwd);            // from the remote description
//   agent->addRemoteCandidate(candidate);               // trickled
//   agent->send(packet);                                // on the selected pair
//
// Restart: restart() makes new local credentials (read them with
// localCredentials() for the offer or answer), then gather() starts the new
// gathering cycle and setRemoteCredentials() takes the peer's new ones. Data
// keeps flowing on the old selected pair until a pair of the new generation
// is selected.
//
// Callbacks run on the stack's event loop and must not block. Every method is
// safe to call from any task. Sockets are opened in the network namespace of
// the task that calls gather(), except the outgoing connections of active TCP
// candidates, which the event loop opens.
#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/network.h"
#include "rtc/transport.h"

namespace quillon::rtc::ice {

class UdpMux;
class TcpMux;
class AgentCore;

enum class Role { controlling, controlled };

// The W3C ICE connection states. The agent reports checking when its first
// check goes out, connected when a pair is selected, disconnected and failed
// per the time-outs, closed on close(); it does not report completed.
enum class ConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
std::string_view toString(ConnectionState s);  // "new", "checking", ...

// Which local candidates are used (the W3C iceTransportPolicy): all, or only
// relay candidates, so that every path goes through a TURN server.
enum class TransportPolicy { all, relay };

// One ICE server entry: STUN or TURN URLs with optional password credentials.
struct Server {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Config {
  std::vector<Server> servers;
  Duration disconnectedTimeout = std::chrono::seconds(5);  // no traffic -> disconnected
  Duration failedTimeout = std::chrono::seconds(15);       // disconnected this long -> failed
  Duration keepaliveInterval = std::chrono::seconds(2);
  // Shared sockets; without a UDP mux each agent opens its own UDP sockets on
  // random ports, without a TCP mux there are no passive TCP candidates.
  std::shared_ptr<UdpMux> udpMux;
  std::shared_ptr<TcpMux> tcpMux;
  AddressFilter addressFilter;  // false: never a candidate; empty: all allowed
  bool includeLoopback = false;
  std::vector<NetworkType> networkTypes = allNetworkTypes();
  TransportPolicy transportPolicy = TransportPolicy::all;
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

class Agent : public PacketTransport {
 public:
  using CandidateCallback = std::function<void(std::optional<Candidate>)>;
  using StateCallback = std::function<void(ConnectionState)>;
  // A server that gave no candidate: its URL and why (a TURN server that
  // refused the credentials, could not be reached, ...).
  using CandidateErrorCallback = std::function<void(const std::string& url, Error)>;

  static std::shared_ptr<Agent> create(Config config, Role role);
  ~Agent() override;

  void setRole(Role role);
  Role role() const;

  // Local credentials (random at creation, new after each restart()).
  Credentials localCredentials() const;
  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);

  // Each local candidate as it is found, then one call with nullopt when the
  // gathering cycle ends; onGatheringDone runs right after that last call.
  void onLocalCandidate(CandidateCallback cb);
  void onGatheringDone(std::function<void()> cb);
  void onStateChange(StateCallback cb);
  void onCandidateError(CandidateErrorCallback cb);

  // Starts a gathering cycle (host, server-reflexive, TCP and relay
  // candidates per the configuration) and, once remote credentials and candidates are
  // known, connectivity checks.
  void gather();

  // A remote candidate; ufrag, when not empty, names the generation it
  // belongs to (a candidate of an older generation is ignored). An error for
  // candidates the agent cannot use (another component, a bad address).
  Error addRemoteCandidate(const Candidate& c, const std::string& ufrag = {});

  // New local credentials and a new generation; see the header comment.
  void restart();

  ConnectionState state() const;
  std::optional<CandidatePair> selectedPair() const;

  // Sends one packet on the selected pair; false without one.
  bool send(Bytes packet) override;

  // Closes every socket of the agent and reports "closed". Idempotent.
  void close();

  // Test hook: packets for which the predicate answers true are dropped on
  // arrival, as if the network lost them.
  void setInboundDrop(std::function<bool(Bytes)> drop);

 private:
  explicit Agent(std::shared_ptr<AgentCore> core);
  std::shared_ptr<AgentCore> core_;
};

}  // namespace quillon::rtc::ice
