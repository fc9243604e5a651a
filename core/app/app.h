// The application object: every setting, the connection slots, logging and
// the lifecycle of a run (Launch, Start, Wait, Stop, teardown).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/waitgroup.h"
#include "core/app/config.h"
#include "core/app/core_callback.h"
#include "core/app/log_level.h"
#include "core/signaling/hub.h"
#include "core/stats/pairs.h"
#include "core/stream/live_set.h"

namespace quillon {

namespace http {
class Client;
class Server;
}  // namespace http

namespace net {
class TcpConn;
class TcpListener;
}  // namespace net

namespace rtc::ice {
class UdpMux;
class TcpMux;
}  // namespace rtc::ice

class turnManager;
struct Stats;
struct ConnectionStats;
struct PairStats;

// The build version string, shown by -version, in the banner and in reports.
const char* buildVersion();

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Settings (filled before Launch; read, never changed, while a run is up).
  CoreCallback* coreCallback = nullptr;  // the embedder's sink; must be set before Launch
  Configs configs;                       // the connection slots, in order; guarded by mu

  std::optional<bool> DatachannelOrdered;
  std::optional<uint16_t> DatachannelMaxRetransmits;
  std::optional<uint16_t> DatachannelMaxPacketLifeTime;  // milliseconds
  std::optional<uint16_t> DatachannelIdleTimeout;        // seconds
  std::optional<uint16_t> StatusDatachannelTimeout;      // seconds
  std::optional<uint16_t> PprofWebDebugPort;
  std::vector<std::string> TurnURLs;
  std::string TurnUsername;
  std::string TurnCredential;
  std::optional<uint16_t> ICETCPPort;
  // Durations below: zero or less stands for the default, applied at use.
  Duration HandshakeTimeout{};        // 60 s
  Duration DataChannelOpenTimeout{};  // 5 s
  Duration LiveSessionWait{};         // 5 s
  Duration ICEDisconnectedTimeout{};  // 5 s
  Duration ICEFailedTimeout{};        // 15 s
  Duration ICEKeepaliveInterval{};    // 2 s
  Duration ICEDisconnectGrace{};      // 5 s
  Duration ICERestartTimeout{};       // derived from the round-trip time
  Duration ICEConnectTimeout{};       // 6 s
  uint64_t BufferedAmountHigh = 0;    // 1 MiB
  Duration SCTPRTOMax{};              // 1.5 s
  uint32_t SCTPMinCwnd = 0;           // 48000
  uint32_t SCTPFastRtxWnd = 0;        // 48000
  uint32_t SCTPCwndCAStep = 0;        // 14400
  // Unset: the default STUN server; set but empty: no STUN at all.
  std::optional<std::vector<std::string>> STUNURLs;
  LogLevel logLevel = LogLevel::Unset;
  Duration ReportInterval{};  // zero: no reports
  std::string Token;
  bool DisableTurnAuto = false;
  std::string ProxyFamily;
  std::vector<std::string> ProxyDenyNets;
  std::string ProxyDenyPorts;
  std::string ProxyAllowPorts;
  int64_t ProxyMaxStreams = 0;       // 0 reads as 256; negative: unlimited
  int64_t ProxyMaxStreamsTotal = 0;  // 0 reads as 1024; negative: unlimited
  bool AgentMode = false;
  std::string AgentControlURL;
  std::string AgentSigURL;
  std::string AgentCachePath;
  int64_t AgentMaxPairs = 0;
  Duration AgentStartGap{};  // 250 ms
  std::optional<uint16_t> ICEUDPPort;
  std::vector<std::string> ICEExcludeIPs;

  // ---- Internal settings (no option sets them; tests do).
  bool proxyAllowLoopback = false;
  bool includeLoopbackICE = false;
  Duration heartbeatInterval{};  // 1 s

  // ---- Figures read by the statistics.
  std::atomic<int64_t> agentVersion{0};
  std::atomic<int64_t> agentPairs{0};
  std::atomic<int64_t> agentPollOK{0};  // Unix nanoseconds, 0: never
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<int64_t> proxyTotal{0};

  // ---- Operations.
  // Expands a pair into `count` slots and merges them into configs: a slot with
  // the same mode and ids replaces the old one, others are appended.
  void SetConfig(const std::string& mode, const std::string& clientID, const std::string& peerID,
                 const std::string& target, const std::string& listen, const std::string& sigURL,
                 int count, const std::string& offerSender);
  // The slots of one pair side, not yet in configs and not started.
  Configs buildConfigs(const std::string& mode, const std::string& clientID,
                       const std::string& peerID, const std::string& target,
                       const std::string& listen, const std::string& sigURL, int count,
                       const std::string& offerSender);
  Configs configsSnapshot();

  // Launch, then Wait; returns Launch's error.
  Error Start();
  // Starts a run and returns at once.
  Error Launch();
  // Blocks until the current run has torn down.
  void Wait();
  // Ends the current run; returns when teardown is complete.
  void Stop();

  // The statistics snapshot; safe at any time, also before Launch and after Stop.
  quillon::Stats Stats();
  // One entry per pair of the slots, in order of first appearance, counting
  // the slots by the states of their entries (given in the same order).
  std::vector<PairStats> pairStats(const Configs& slots,
                                   const std::vector<ConnectionStats>& entries);

  // Levelled logging through the embedder's callback.
  template <class... A>
  void logAt(LogLevel level, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level)) return;
    emit(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) {
    logAt(LogLevel::Info, f, std::forward<A>(args)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) {
    logAt(LogLevel::Warn, f, std::forward<A>(args)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... args) {
    logAt(LogLevel::Debug, f, std::forward<A>(args)...);
  }
  template <class... A>
  void logErr(fmt::format_string<A...> f, A&&... args) {
    logAt(LogLevel::Error, f, std::forward<A>(args)...);
  }
  bool enabled(LogLevel level) const;

  // The context of the current run (background when idle), read under mu.
  Context runContext();

  // ---- Lifecycle state, guarded by mu.
  std::mutex mu;
  bool started = false;
  bool closing = false;
  bool running = false;
  Context ctx = Context::background();
  CancelFunc cancelCtx;
  std::optional<Event> done;
  std::unique_ptr<http::Server> pprofSrv;
  WallTime startedAt{};

  // Counts every task started on behalf of the run; teardown waits for it.
  WaitGroup wg;

  // The shared ICE sockets of the run, made by startServices.
  std::shared_ptr<rtc::ice::TcpMux> iceTCPMux;
  std::shared_ptr<rtc::ice::UdpMux> iceUDPMux;

  // One mailbox poller per (signaling URL, own id).
  std::mutex hubMu;
  std::map<hubKey, std::shared_ptr<mailboxHub>> hubs;

  // The routers of all running slots.
  std::mutex routersMu;
  std::set<std::shared_ptr<router>> routers;

  // Counters of every (host, client) pair, kept from first use until the next Launch.
  std::mutex pairsMu;
  std::map<pairKey, std::shared_ptr<pairState>> pairs;
  std::shared_ptr<pairState> pairStateFor(const std::string& host, const std::string& client);
  std::shared_ptr<pairState> pairFor(const Config& c);
  std::shared_ptr<pairState> lookupPair(const std::string& host, const std::string& client);
  void resetPairs();

  // Client listeners by listen address.
  std::mutex listenersMu;
  std::map<std::string, std::shared_ptr<net::TcpListener>> listeners;
  Error startListeners(const Context& runCtx, const Configs& slots);
  // Opens a listener for the address unless one is open, and its accept loop.
  Error ensureListener(const Context& runCtx, const std::string& address);
  // Closes the listeners whose address is not kept.
  void pruneListeners(const std::set<std::string>& keep);
  void closeListeners();

  // Connected sessions by the listen address of their slot. liveMu is taken
  // before a session's dcMu, countLiveConnectionLock and rtt lock.
  std::mutex liveMu;
  std::map<std::string, liveSet> live;
  int64_t liveTotal = 0;
  std::optional<Event> liveChanged;  // fired and replaced on every change
  void addLive(const std::shared_ptr<session>& s);
  void removeLive(const session* s);
  // Wakes the connections waiting for a session (one became usable again).
  void notifyLive();
  std::vector<std::shared_ptr<session>> liveSnapshot(const std::string& address);
  // The best session for a new stream on the address, its opening count
  // raised; nullptr when none can take one. Called with liveMu held.
  std::shared_ptr<session> nextLiveLocked(const std::string& address);
  // nextLiveLocked, waiting up to `wait` for a session to become usable.
  Error waitLive(const Context& ctx, const std::string& address, Duration wait,
                 std::shared_ptr<session>* out);

  // The shared signaling HTTP client, made on first use under httpMu.
  std::mutex httpMu;
  std::shared_ptr<http::Client> httpClient;

  // The manager of fetched TURN credentials while automatic TURN is on.
  std::mutex turnMu;
  std::shared_ptr<turnManager> turn;

 private:
  void emit(LogLevel level, std::string msg);
  Error startServices(const Context& runCtx, const Configs& slots);
  void startDebugServer(uint16_t port);
  void teardown();
  void closeICEMuxes();
  void startConfig(const Context& runCtx, const std::shared_ptr<Config>& slot, Duration delay);
  void runLoop(Config& slot, const Context& slotCtx);
  void acceptLoop(const Context& runCtx, const std::string& address,
                  std::shared_ptr<net::TcpListener> ln);
  void handleTCPConnection(const Context& runCtx, const std::string& address,
                           std::shared_ptr<net::TcpConn> conn);
  void fireLiveChangedLocked();
  void clearLive();
  void warnPartialReliability();

 public:
  // One session of the slot: how long it stayed connected and why it ended.
  std::pair<Duration, Error> runSession(Config& slot, const Context& ctx);
};

}  // namespace quillon
