// One connection slot: one connection of one side of a pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace quillon {

class App;
class router;
class session;
struct ConnectionStats;

// A slot's connection record: its current session, how many sessions it set
// up and connected, and why the last one ended.
struct connStats {
  std::atomic<std::shared_ptr<session>> cur;
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> connects{0};
  std::mutex mu;  // guards lastErr and lastErrAt
  std::string lastErr;
  WallTime lastErrAt{};

  // Records a non-empty error's text and the time.
  void noteError(const Error& err);
};

struct Config {
  App* app = nullptr;         // owner
  std::string ClientID;       // own id with its slot suffix
  std::string PeerID;         // the peer's id with the same suffix
  std::string SigBaseURL;     // signaling base URL, no trailing slash
  std::string Mode;           // "host" or "client"
  std::string OfferSender;    // "host" or "client": the side whose slots send offers
  std::string TargetTCPAddr;  // host: address dialled for each stream, or "proxy"
  std::string ListenTCPAddr;  // client: local listen address

  std::string channelName;    // client-side id "@" host-side id: the prefix of the slot's log lines
  CancelFunc cancel;          // cancels the slot's context (set when the slot starts)
  std::optional<Event> done;  // fires when the slot's task has ended
  connStats st;
  std::shared_ptr<router> rt;  // set by the slot's run loop

  // This slot sends the offers of its pair.
  bool isOfferer() const { return Mode == OfferSender; }
  // The slot's entry in the statistics, given whether the App is running.
  ConnectionStats stats(bool running);
};

using Configs = std::vector<std::shared_ptr<Config>>;

// The slot id of slot i: base "_t" and i with at least two digits.
std::string slotID(const std::string& base, int i);

// The display name of a slot: the client side's id, "@", the host side's id.
std::string channelName(const std::string& mode, const std::string& clientID,
                        const std::string& peerID);

// An id without its slot suffix: "node_t01" gives "node"; "node", "node_t1",
// "_t01" and three-digit suffixes stay as they are.
std::string baseWireID(const std::string& id);

}  // namespace quillon
