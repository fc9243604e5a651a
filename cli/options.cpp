/*
 * Turns command-line arguments into App settings. declare binds each flag to a field of Values in
 * a FlagSet. getConfigs parses the flags, checks the log level and slot count, and copies the
 * shared settings with storeGlobals. It then picks one of three setups: agent mode, pairs from a
 * config file, or one pair from -m, -i and -p. The result is an exit code when the program should
 * end at once, or nothing when the App is ready to start.
 */
#include "cli/options.h"

#include <cstdlib>

#include "base/flags.h"
#include "base/split_csv.h"
#include "cli/config_file.h"

namespace quillon::cli {
namespace {

// The STUN server used when -stun is not given.
constexpr const char* kDefaultSTUN = "stun:stun.l.google.com:19302";
// Default for integer flags that have no value of their own; an explicit 9999 reads the same as an
// absent flag.
constexpr int64_t kUnset = 9999;
// Slot numbers have at most three digits.
constexpr int64_t kMaxCount = 999;

// Other values are converted modulo 65536, so 70000 becomes 4464 and -1 becomes 65535.
std::optional<uint16_t> optional16(int64_t v) {
  if (v == kUnset) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Has one field per flag; declare binds them, and getConfigs and storeGlobals read them after
// parsing.
struct Values {
  std::string config, mode, id, peer, sig, target, listen, offerSender, token, logLevel;
  std::string stun, stats, turn, turnUser, turnCred, proxyFamily, proxyDeny, proxyDenyPorts;
  std::string proxyAllowPorts, agentCache, agentSigURL, iceExclude;
  int64_t count, dmr, dmp, dit, sdt, plp, report, rtoMax, minCwnd, fastRtx, caStep;
  int64_t proxyMax, proxyMaxTotal, agentMaxPairs, iceUDPPort, itp;
  bool ordered, version, turnAuto;
};

void declare(FlagSet& fs, Values& v) {
  fs.stringVar(&v.config, "config", "",
               "Path to configuration JSON file (if used, other flags are ignored)");
  fs.stringVar(&v.mode, "m", "",
               "Mode to run in: 'host', 'client' or 'agent' (a pool of hosts from the control "
               "plane at -s, see -token/-agent-*)");
  fs.stringVar(&v.id, "i", "", "Your client ID");
  fs.stringVar(&v.peer, "p", "", "Peer ID to connect to");
  fs.stringVar(&v.sig, "s", kDefaultSignalingURL, "WebSocket base URL");
  fs.stringVar(&v.target, "t", "localhost:9090", "For host: TCP address of the service to expose");
  fs.stringVar(&v.listen, "l", "localhost:27777", "For client: local TCP address to listen on");
  // getConfigs checks this against the range 0 to kMaxCount; in config-file mode each file entry
  // gets this many slots.
  fs.intVar(&v.count, "c", 8, "Number of connections to create");
  fs.stringVar(&v.offerSender, "ofs", "client", "Offer Sender for connection");
  fs.boolVar(&v.ordered, "do", true, "DataChannel Ordered");
  fs.intVar(&v.dmr, "dmr", kUnset, "DataChannel MaxRetransmits");
  fs.intVar(&v.dmp, "dmp", kUnset, "DataChannel MaxPacketLifeTime");
  fs.intVar(&v.dit, "dit", 600, "DataChannel IdleTimeout");
  fs.intVar(&v.sdt, "sdt", 12,
            "Liveness timeout in seconds: the peer is declared dead after this long without any "
            "status line or stream data (at least 5 missed 1s pings)");
  fs.intVar(&v.plp, "plp", kUnset, "Pprof Web Debug Port");
  fs.stringVar(&v.stun, "stun", kDefaultSTUN,
               "Comma-separated STUN servers (host:port or stun:host:port); empty disables STUN");
  fs.stringVar(&v.token, "token", "",
               "Signaling server auth token, sent as 'Authorization: Bearer <token>' (if empty, "
               "the VESPERA_TOKEN environment variable is used, so the token need not appear in "
               "the command line)");
  fs.intVar(&v.report, "report", 15,
            "Seconds between stats reports POSTed to <sig url>/report (0 disables)");
  fs.boolVar(&v.version, "version", false, "Print the version and exit");
  fs.stringVar(&v.logLevel, "log-level", "info", "Log level: error, warn, info or debug");
  fs.intVar(&v.rtoMax, "sctp-rto-max-ms", 1500,
            "SCTP maximum retransmission timeout in milliseconds (the WebRTC stack's own default "
            "is 60000); bounds how long a data channel stays silent after a loss burst or outage");
  fs.intVar(&v.minCwnd, "sctp-min-cwnd", 48000,
            "SCTP minimum congestion window in bytes (the WebRTC stack's own default is much "
            "smaller); a larger window recovers faster on lossy links");
  fs.intVar(&v.fastRtx, "sctp-fast-rtx-wnd", 48000, "SCTP fast-retransmit window in bytes");
  fs.intVar(&v.caStep, "sctp-ca-step", 14400, "SCTP congestion-avoidance step in bytes");
  fs.stringVar(&v.stats, "stats", "",
               "Serve the JSON statistics snapshot over HTTP on /stats of this address, e.g. "
               "127.0.0.1:6060 (for monitoring and test scenarios)");
  fs.stringVar(&v.turn, "turn", "",
               "Comma-separated TURN server URLs, e.g. "
               "\"turn:host:3478?transport=tcp,turns:host:5349\" (relay fallback for when a "
               "direct/UDP path isn't reachable)");
  fs.stringVar(&v.turnUser, "turnu", "", "TURN username");
  fs.stringVar(&v.turnCred, "turnc", "", "TURN credential");
  fs.boolVar(&v.turnAuto, "turn-auto", true,
             "With -token and no -turn flags, fetch ephemeral TURN credentials from <sig "
             "url>/turn-credentials (refreshed at 80% of their TTL). -turn-auto=false disables it");
  fs.stringVar(&v.proxyFamily, "proxy-family", "any",
               "Host target 'proxy': IP families the proxy connects to: any, 4 or 6");
  fs.stringVar(&v.proxyDeny, "proxy-deny", "",
               "Host target 'proxy': extra comma-separated CIDRs/IPs the proxy never connects to "
               "(loopback, private, link-local, own addresses are always denied)");
  fs.stringVar(&v.proxyDenyPorts, "proxy-deny-ports", "25",
               "Host target 'proxy': ports the proxy never connects to, e.g. "
               "\"25,465,6000-6010\" (\"none\" denies nothing)");
  fs.stringVar(&v.proxyAllowPorts, "proxy-allow-ports", "",
               "Host target 'proxy': if set, the proxy only connects to these ports (same syntax "
               "as -proxy-deny-ports)");
  fs.intVar(&v.proxyMax, "proxy-max-streams", 256,
            "Host target 'proxy': max concurrent streams per (host, client) pair (-1 unlimited)");
  fs.intVar(&v.proxyMaxTotal, "proxy-max-streams-total", 1024,
            "Host target 'proxy': max concurrent streams in the whole process (-1 unlimited)");
  fs.stringVar(&v.agentCache, "agent-cache", "",
               "Agent mode: file that keeps the last /agent/state snapshot (mode 0600, written "
               "atomically) so a restart during a control-plane outage still serves the last "
               "known pairs");
  fs.stringVar(&v.agentSigURL, "agent-sig-url", "",
               "Agent mode: use this signaling URL for every host instead of the sig_url of the "
               "host pool (testing, special deployments)");
  fs.intVar(&v.agentMaxPairs, "agent-max-pairs", 0,
            "Agent mode: soft cap on the number of (host, client) pairs (0 = unlimited)");
  fs.intVar(&v.iceUDPPort, "ice-udp-port", kUnset,
            "Serve every peer connection from this one UDP port (an ICE UDP mux on each local "
            "address) so a firewall needs a single UDP port open; leave unset for random ports");
  fs.stringVar(&v.iceExclude, "ice-exclude", "",
               "Comma-separated CIDRs/IPs of local addresses never used for ICE candidates (e.g. "
               "a stale floating IP)");
  fs.intVar(&v.itp, "itp", kUnset,
            "Local port to listen on for a direct ICE-TCP host candidate (fallback "
            "alongside/without TURN); leave unset to disable");
}

void storeGlobals(App& app, const Values& v, LogLevel level) {
  app.logLevel = level;
  app.DatachannelMaxRetransmits = optional16(v.dmr);
  app.DatachannelMaxPacketLifeTime = optional16(v.dmp);
  app.PprofWebDebugPort = optional16(v.plp);
  app.DatachannelOrdered = v.ordered;
  // Like optional16, these casts keep only the low 16 bits.
  app.DatachannelIdleTimeout = static_cast<uint16_t>(v.dit);
  app.StatusDatachannelTimeout = static_cast<uint16_t>(v.sdt);
  // Without -turn, the App's TurnURLs are left as they were.
  if (!v.turn.empty()) app.TurnURLs = splitCSV(v.turn);
  app.STUNURLs = splitCSV(v.stun);
  app.Token = v.token;
  if (app.Token.empty()) {
    if (const char* env = std::getenv("VESPERA_TOKEN")) app.Token = env;
  }
  // -sctp-rto-max-ms is read as milliseconds and -report as seconds, so a report of 0 becomes a
  // zero interval.
  app.SCTPRTOMax = std::chrono::milliseconds(v.rtoMax);
  app.SCTPMinCwnd = static_cast<uint32_t>(v.minCwnd);
  app.SCTPFastRtxWnd = static_cast<uint32_t>(v.fastRtx);
  app.SCTPCwndCAStep = static_cast<uint32_t>(v.caStep);
  app.ReportInterval = std::chrono::seconds(v.report);
  app.TurnUsername = v.turnUser;
  app.TurnCredential = v.turnCred;
  app.DisableTurnAuto = !v.turnAuto;
  app.ProxyFamily = v.proxyFamily;
  app.ProxyDenyNets = splitCSV(v.proxyDeny);
  app.ProxyDenyPorts = v.proxyDenyPorts;
  app.ProxyAllowPorts = v.proxyAllowPorts;
  app.ProxyMaxStreams = v.proxyMax;
  app.ProxyMaxStreamsTotal = v.proxyMaxTotal;
  app.ICEExcludeIPs = splitCSV(v.iceExclude);
  // The port is set only when -ice-udp-port was given, so an absent flag keeps the App's own
  // value.
  if (v.iceUDPPort != kUnset) app.ICEUDPPort = static_cast<uint16_t>(v.iceUDPPort);
}

}  // namespace

std::optional<int> getConfigs(App& app, const std::vector<std::string>& args, FrontEndOptions* fe,
                              std::ostream& out, std::ostream& err) {
  // The program name becomes the FlagSet name, with "quillon" used when the argument list is
  // empty; only the arguments after it are parsed.
  FlagSet fs(args.empty() ? "quillon" : args[0]);
  Values v;
  declare(fs, v);
  auto parsed =
      fs.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), err);
  // Any result but Ok ends the program with the exit code FlagSet gives for that result.
  if (parsed != FlagSet::Result::Ok) return FlagSet::exitCode(parsed);

  // -version is honoured only after all flags have parsed, and before any of them is checked.
  if (v.version) {
    out << buildVersion() << "\n";
    return 0;
  }
  auto [level, levelErr] = ParseLogLevel(v.logLevel);
  if (levelErr) {
    // Error messages from this function go to out; only the usage text goes to err.
    out << "Error: " << levelErr.message() << "\n";
    return 2;
  }
  // -c outside 0 to 999 exits with 2; for example, -c 1000 prints "-c must be from 0 to 999, not
  // 1000".
  if (v.count < 0 || v.count > kMaxCount) {
    out << "Error: -c must be from 0 to " << kMaxCount << ", not " << v.count << "\n";
    return 2;
  }
  // Shared settings are stored before the mode is chosen, so they also apply in the agent and
  // config-file setups.
  storeGlobals(app, v, level);
  fe->statsAddr = v.stats;

  // Agent mode takes -s as the control-plane URL. It returns before -itp, -config and -i/-p are
  // looked at, so those flags have no effect here.
  if (v.mode == "agent") {
    app.AgentMode = true;
    app.AgentControlURL = v.sig;
    app.AgentSigURL = v.agentSigURL;
    app.AgentCachePath = v.agentCache;
    app.AgentMaxPairs = v.agentMaxPairs;
    if (app.Token.empty()) {
      out << "Error: agent mode needs -token or VESPERA_TOKEN (an agent token)\n";
      // An agent without a token exits with 1, after storeGlobals has already filled the App.
      return 1;
    }
    return std::nullopt;
  }

  if (v.itp != kUnset) app.ICETCPPort = static_cast<uint16_t>(v.itp);
  // Cannot overflow, because count was checked to lie within 0 to 999.
  int count = static_cast<int>(v.count);
  // With -config, the file's entries replace -m, -i, -p, -t, -l, -s and -ofs, while -c, -itp and
  // the shared settings still apply.
  if (!v.config.empty()) {
    if (Error e = loadConfigsFromFile(v.config, count, app)) {
      out << "Error loading config file: " << e.message() << "\n";
      return 1;
    }
    return std::nullopt;
  }
  // Missing pair options exit with 1 and print the usage to err.
  if (v.mode.empty() || v.id.empty() || v.peer.empty()) {
    out << "Error: without -config the options -m, -i and -p are required\n";
    err << fs.usage();
    return 1;
  }
  // Without -t, -l or -s, the pair uses the flag defaults localhost:9090, localhost:27777 and
  // kDefaultSignalingURL.
  app.SetConfig(v.mode, v.id, v.peer, v.target, v.listen, v.sig, count, v.offerSender);
  return std::nullopt;
}

}  // namespace quillon::cli
