// quillon-signal: the mailbox server the bridges signal through, with TURN
// credentials, stats reports and the control-plane document.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"
#include "tools/signal/agent_state.h"
#include "tools/signal/mailboxes.h"
#include "tools/signal/reports.h"

namespace quillon::sigserver {

struct ServerOptions {
  std::string addr = ":8080";
  std::vector<std::string> tokens;  // empty: no token required
  std::string adminToken;           // empty: the admin endpoints are off
  Duration hold = 25s;
  MailboxLimits mailbox;
  size_t maxBody = 1 << 20;        // a send
  size_t maxReportBody = 4 << 20;  // a report
  size_t maxReportIDs = 10000;
  size_t maxConns = 2048;
  std::string turnSecret;  // empty: no TURN credentials
  std::vector<std::string> turnURLs;
  Duration turnTTL = 1h;
  std::string statePath;                 // empty: no control-plane document
  std::vector<std::string> corsOrigins;  // web origins allowed to call; empty: none
};

class SignalServer {
 public:
  explicit SignalServer(ServerOptions opts);
  ~SignalServer();

  // Binds the listen address; the bound "host:port" is then in address().
  Error listen();
  std::string address() const { return address_; }
  // Serves until close().
  Error serve();
  void close();

 private:
  void routes();
  void housekeeping();

  ServerOptions opts_;
  http::Server srv_;
  Mailboxes boxes_;
  Reports reports_;
  std::unique_ptr<AgentState> state_;
  std::string address_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread keeper_;
};

// One line on standard error, with the date and time in front.
void logLine(const std::string& msg);

}  // namespace quillon::sigserver
