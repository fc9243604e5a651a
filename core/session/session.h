// One peer connection of a slot with everything that hangs on it: the
// handshake, the candidates, the ICE state, its tasks and why it ended.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/waitgroup.h"
#include "core/app/app.h"
#include "core/session/factory.h"
#include "core/session/rtt_stats.h"
#include "core/signaling/signal.h"
#include "core/stats/pairs.h"
#include "net/tcp.h"
#include "rtc/peer_connection/peer_connection.h"

namespace quillon {

// Close causes, compared by identity through any wrapping.
extern const Error errConnectionClosed;  // "connection closed"
extern const Error errPeerRestarted;     // "peer restarted (new session offered)"
extern const Error errPeerNoSession;     // "peer has no session with us (it restarted)"
extern const Error errPeerRevoked;       // "peer revoked by the signaling server"
extern const Error errTURNExpired;       // "TURN credentials expired"
extern const Error errNoSDP;             // "signal carries no SDP"
extern const Error errHeartbeatTimeout;  // "heartbeat timeout"

// The candidate pair in use. Addresses are "host:port", IPv6 hosts bracketed.
struct selectedPair {
  std::string localType, remoteType;
  std::string localProto, remoteProto;
  std::string localAddr, remoteAddr;
};

// An open stretch of disconnected or failed ICE.
struct iceEpisode {
  Event recovered;
  Chan<bool> failed{4};
  bool restarted = false;  // guarded by the session's iceMu
};

// Heartbeat bookkeeping: numbered pings awaiting their pong and the send time
// of the outstanding legacy ping.
struct heartbeatState {
  static constexpr size_t kMaxOutstanding = 64;
  std::mutex mu;  // guards the fields below
  uint64_t seq = 0;
  std::map<uint64_t, SteadyTime> sent;
  std::optional<SteadyTime> lastPing;
};

struct SessionStats;

// Its candidate text, "|" and its username fragment: two candidates with the
// same key are the same candidate.
std::string candidateKey(const ICECandidateInit& c);

// 16 lower-case hex digits from the cryptographic source.
std::string newSessionID();

class session : public std::enable_shared_from_this<session> {
 public:
  // Builds the peer connection and the session around it; nothing runs yet.
  static Error newSession(const Context& parent, Config& slot, const std::string& id,
                          std::shared_ptr<session>* out);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  const std::string& name() const { return cfg->channelName; }
  bool isOfferer() const { return cfg->isOfferer(); }
  bool isConnected() const { return connected.fired() && !ctx.isDone(); }
  Error cause() const;

  void start();
  // Runs fn as a task of the session unless it has been shut down.
  bool spawn(std::function<void()> fn);
  // Ends the session with a cause (none: errConnectionClosed); true for the
  // call that did it.
  bool close(Error cause = {});
  void shutdown();

  Error handshake(Duration timeout, const Signal* offer,
                  const std::vector<ICECandidateInit>& offerCandidates = {});
  Error sendOffer();
  Error handleOffer(const Signal& offer);
  Error handleAnswer(const Signal& answer);
  // Sends our offer or answer to `to`, then trickles the local candidates.
  Error sendDescription(const std::string& type, const rtc::SessionDescriptionInit& desc,
                        const std::string& to);
  Error awaitConnected(Duration timeout);

  // Candidates.
  void handleICECandidate(const std::optional<rtc::IceCandidateInit>& c);
  void trickleLocalCandidates();
  void flushLocalCandidates();
  void applyRemoteCandidates(const std::vector<ICECandidateInit>& cands);
  void markRemoteDescriptionSet();
  void holdRemoteCandidates();
  void resetGathering();

  // ICE state.
  void handleICEStateChange(rtc::ice::ConnectionState state);
  void onICEConnected();
  void logConnection();
  void beginICEEpisode(bool failed);
  void endICEEpisode();

  void handleDataChannel(const std::shared_ptr<rtc::DataChannel>& dc);
  int64_t getCountLiveConnection();

  // Streams. The host dials its target for every stream channel; the client
  // opens a channel for every accepted connection; both bridge the two.
  void serveStream(std::shared_ptr<rtc::MessageStream> stream,
                   std::shared_ptr<rtc::DataChannel> dc);
  Error openStream(const Context& ctx, const net::TcpConn& conn, Duration timeout,
                   std::shared_ptr<rtc::MessageStream>* stream,
                   std::shared_ptr<rtc::DataChannel>* dc);
  void bridge(std::shared_ptr<rtc::MessageStream> stream, std::shared_ptr<net::TcpConn> conn,
              std::shared_ptr<rtc::DataChannel> dc);
  void addStream(int64_t delta);
  // Counts the channel in bufferedAmount until the returned function runs.
  std::function<void()> trackStream(const std::shared_ptr<rtc::DataChannel>& dc);
  struct placementScore placementScore(uint64_t high);
  void releaseOpening() { opening.fetch_sub(1); }

  // Bytes queued for sending on the session's stream channels.
  uint64_t bufferedAmount();

  // Liveness: something arrived now; n > 0 stream bytes are counted in.
  void noteRx(uint64_t n);
  void updateLastCommandTime();

  // Status channel and heartbeat.
  void openStatusChannel(const std::shared_ptr<rtc::DataChannel>& dc);
  void startHeartbeat();
  void handleStatusCommands();
  // The reply to one received line, or empty.
  std::string handleStatusLine(std::string_view line);
  void pingLoop();
  std::string nextPing();
  void checkTimeoutLoop();
  Duration livenessTimeout();
  Duration heartbeatInterval() const;
  // The status stream while the heartbeat can work (ICE connected), else null.
  std::shared_ptr<rtc::MessageStream> heartbeatReady();
  std::shared_ptr<rtc::MessageStream> getStatusStream();

  // The session's figures for the statistics.
  SessionStats stats();

  template <class... A>
  void log(fmt::format_string<const std::string&, A...> f, A&&... args) {
    app->log(f, name(), std::forward<A>(args)...);
  }
  template <class... A>
  void warn(fmt::format_string<const std::string&, A...> f, A&&... args) {
    app->warn(f, name(), std::forward<A>(args)...);
  }
  template <class... A>
  void debug(fmt::format_string<const std::string&, A...> f, A&&... args) {
    app->debug(f, name(), std::forward<A>(args)...);
  }
  template <class... A>
  void logErr(fmt::format_string<const std::string&, A...> f, A&&... args) {
    app->logErr(f, name(), std::forward<A>(args)...);
  }

  Config* cfg = nullptr;
  App* app = nullptr;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::function<rtc::ice::ConnectionState()> iceState;
  std::string id;  // set before the session is made current, then fixed
  WallTime turnExpiry{};
  std::shared_ptr<pairState> pairSt;
  std::atomic<int32_t> peerV{0};
  Context ctx = Context::background();
  CancelFunc cancel;

  std::once_flag closeOnce;
  std::mutex mu;  // guards stopped
  bool stopped = false;
  WaitGroup wg;

  Event connected;
  std::once_flag connectedOnce;
  std::atomic<bool> degraded{false};
  std::mutex iceMu;  // guards episode
  std::shared_ptr<iceEpisode> episode;
  std::atomic<int32_t> iceRestarts{0};
  std::atomic<int64_t> restartOfferAt{0};
  std::atomic<bool> restartAnswered{false};

  std::mutex iceCandidatesLock;
  Event iceGatheringDone;
  bool iceGatheringOver = false;
  std::vector<ICECandidateInit> iceCandidates;
  size_t lastFlushedCandidateCount = 0;

  std::mutex remoteCandidatesLock;
  std::set<std::string> remoteSeen;
  bool remoteDescSet = false;
  std::vector<ICECandidateInit> pendingRemoteCandidates;

  Chan<Signal> answerCh{1};
  Chan<Signal> renegCh{1};

  std::atomic<int64_t> connectedSince{0};
  std::mutex pairMu;
  selectedPair pair;

  std::mutex statusStreamLock;
  std::shared_ptr<rtc::MessageStream> statusStream;

  std::mutex dcMu;  // guards streamDCs
  std::set<std::shared_ptr<rtc::DataChannel>> streamDCs;
  std::atomic<int32_t> opening{0};
  std::atomic<uint64_t> streamsTotal{0};
  std::mutex countLiveConnectionLock;
  int64_t countLiveConnection = 0;
  std::atomic<int64_t> lastRx{0};
  std::atomic<int64_t> lastTableLog{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  rttStats rtt;
  heartbeatState hb;

 private:
  session() = default;
  void recoverICE(const std::shared_ptr<iceEpisode>& ep);
};

}  // namespace quillon
