/*
 * Runs the HTTP signaling server: clients drop signals into mailboxes with /send and long-poll
 * them with /receive, and other routes revoke a peer, mint TURN credentials, collect and show
 * statistics reports, and serve the control-plane document with a long poll. Every handler checks
 * the bearer token first where one is needed, then its inputs, filling the response itself on
 * refusal. The intended order is construction, listen (bind, first document load, housekeeping
 * thread), serve (blocking), and close from another thread, which wakes held receives, long polls
 * and the housekeeping thread.
 */
#include "tools/signal/signal_server.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/connection_probe.h"
#include "tools/signal/cors.h"
#include "tools/signal/turn_credentials.h"

namespace quillon::sigserver {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxIDLength = 256;
// Sender id that clients may not use, so revoke signals cannot be forged through /send.
constexpr const char* kServerSender = "_server";
// Upper bound on an /agent/state long poll, whatever timeout the client asks for.
constexpr Duration kMaxStateWait = 55s;
constexpr Duration kSweepEvery = 30s;

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool sameToken(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes time independent of where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks the bearer token against the accepted ones; on refusal the response
// is filled (401 without a token, 403 with a wrong one). The token is never
// written anywhere.
bool authorized(const httplib::Request& req, httplib::Response& res,
                const std::vector<std::string>& accepted) {
  if (accepted.empty()) return true;
  std::string field = req.get_header_value("Authorization");
  std::string_view h = trimSpace(field);
  // The scheme is matched case-insensitively, and the field is trimmed first, so "Bearer" alone or
  // with only spaces after it counts as missing.
  if (h.size() <= 7 || toLower(h.substr(0, 7)) != "bearer ") {
    res.set_header("WWW-Authenticate", "Bearer");
    reply(res, 401, "missing bearer token");
    return false;
  }
  std::string token(trimSpace(h.substr(7)));
  for (const auto& t : accepted) {
    if (sameToken(t, token)) return true;
  }
  reply(res, 403, "token not accepted");
  return false;
}

bool checkID(httplib::Response& res, const std::string& what, const std::string& id) {
  if (id.empty()) {
    reply(res, 400, "missing " + what);
  } else if (id.size() > kMaxIDLength) {
    reply(res, 400, fmt::format("{} longer than {} bytes", what, kMaxIDLength));
  } else {
    return true;
  }
  return false;
}

bool queryID(const httplib::Request& req, httplib::Response& res, const char* key,
             std::string* out) {
  *out = req.get_param_value(key);
  return checkID(res, key, *out);
}

bool parseJSONBody(const httplib::Request& req, httplib::Response& res, size_t limit, ojson* out) {
  // Route limits are enforced here; the library limit set in the constructor is only the larger of
  // the two.
  if (req.body.size() > limit) {
    reply(res, 413, fmt::format("request body larger than {} bytes", limit));
    return false;
  }
  *out = ojson::parse(req.body, nullptr, false);
  if (out->is_discarded()) {
    reply(res, 400, "request body is not valid JSON");
    return false;
  }
  return true;
}

std::string textField(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool parseInt(const std::string& s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole string must be a number; a leading minus is accepted.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Answers a refused put; true when the signal was queued.
bool putOK(httplib::Response& res, PutResult r, const std::string& to) {
  switch (r) {
    case PutResult::ok:
      return true;
    case PutResult::mailboxFull:
      // Retry-After tells the client how many seconds to wait before sending again.
      res.set_header("Retry-After", "1");
      reply(res, 503, fmt::format("mailbox {} is full", quote(to)));
      break;
    case PutResult::tooManyMailboxes:
      res.set_header("Retry-After", "5");
      reply(res, 503, "too many mailboxes");
      break;
    case PutResult::storageFull:
      res.set_header("Retry-After", "5");
      reply(res, 503, "signal storage is full");
      break;
    case PutResult::closed:
      // No Retry-After, since the server is stopping.
      reply(res, 503, "server is shutting down");
      break;
  }
  return false;
}

}  // namespace

void logLine(const std::string& msg) {
  // One line with a timestamp per call, written in a single fwrite to stderr.
  std::string line = logTimestamp(WallClock::now()) + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

SignalServer::SignalServer(ServerOptions opts)
    : opts_(std::move(opts)), boxes_(opts_.mailbox), reports_(opts_.maxReportIDs) {
  // Without a state path there is no document, and /agent/state answers 404.
  if (!opts_.statePath.empty()) state_ = std::make_unique<AgentState>(opts_.statePath, logLine);
  srv_.setMaxThreads(opts_.maxConns);
  // The library limit must admit both /send and /report bodies; each route then checks its own
  // limit.
  srv_.routes().set_payload_max_length(std::max(opts_.maxBody, opts_.maxReportBody));
  srv_.routes().set_keep_alive_max_count(1000);
  srv_.routes().set_tcp_nodelay(true);  // answers go out in two writes: no Nagle delay
  allowOrigins(srv_.routes(), opts_.corsOrigins);
  routes();
}

SignalServer::~SignalServer() {
  close();
  // close first, so the housekeeping thread sees stopping_ and can be joined.
  if (keeper_.joinable()) keeper_.join();
}

Error SignalServer::listen() {
  std::string host;
  int port = 0;
  if (Error e = http::splitHostPort(opts_.addr, &host, &port)) return e;
  if (Error e = srv_.bind(host, port)) return e;
  std::string shown = host.empty() ? "0.0.0.0" : host;
  // IPv6 hosts get brackets, e.g. "::1" is shown as "[::1]:port".
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  address_ = fmt::format("{}:{}", shown, srv_.port());
  // The first load happens before serving, so the document is ready for the first request.
  if (state_) state_->refresh();
  keeper_ = std::thread([this] { housekeeping(); });
  return {};
}

Error SignalServer::serve() {
  return srv_.serve();
}

void SignalServer::close() {
  {
    std::lock_guard lk(mu_);
    // Only the first call does the work; later calls return at once.
    if (stopping_) return;
    stopping_ = true;
  }
  stop_.notify_all();
  // Held receives and document long polls return before the server stops, so their handlers end.
  boxes_.close();
  if (state_) state_->close();
  srv_.close();
}

void SignalServer::housekeeping() {
  auto nextSweep = SteadyClock::now() + kSweepEvery;
  std::unique_lock lk(mu_);
  // Wakes every second or on close; the lock is released during the work below so close is never
  // kept waiting.
  while (!stop_.wait_for(lk, 1s, [&] { return stopping_; })) {
    lk.unlock();
    if (state_) state_->refresh();
    // The sweep runs at most every 30 seconds, timed from the end of the last one.
    if (SteadyClock::now() >= nextSweep) {
      boxes_.sweep();
      nextSweep = SteadyClock::now() + kSweepEvery;
    }
    lk.lock();
  }
}

void SignalServer::routes() {
  auto& r = srv_.routes();
  std::vector<std::string> viewers = opts_.tokens;
  // The admin token also reads reports, but only when client tokens are required; with none,
  // viewers stays empty and anyone may read.
  if (!opts_.adminToken.empty() && !viewers.empty()) viewers.push_back(opts_.adminToken);

  r.Post("/send", [this](const httplib::Request& req, httplib::Response& res) {
    ojson j;
    if (!authorized(req, res, opts_.tokens) || !parseJSONBody(req, res, opts_.maxBody, &j)) return;
    if (!j.is_object()) return reply(res, 400, "request body must be a JSON object");
    std::string from = textField(j, "from"), to = textField(j, "to");
    if (!checkID(res, "from", from) || !checkID(res, "to", to)) return;
    auto payload = j.find("payload");
    if (payload == j.end() || !payload->is_object()) {
      return reply(res, 400, "payload must be a JSON object");
    }
    // A payload claiming to come from the server is refused too, since receivers see only the
    // payload.
    if (from == kServerSender || textField(*payload, "from") == kServerSender) {
      return reply(res, 400, "the sender \"_server\" is reserved for the server");
    }
    if (textField(*payload, "from") != from || textField(*payload, "to") != to) {
      return reply(res, 400, "payload from and to must match the request's");
    }
    if (textField(*payload, "type").empty()) return reply(res, 400, "payload has no type");
    // The stored signal is the payload re-serialized; ordered_json keeps its key order.
    if (!putOK(res, boxes_.put(from, to, payload->dump()), to)) return;
    // 202: queued, not yet delivered.
    res.status = 202;
  });

  r.Get("/receive", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id;
    if (!authorized(req, res, opts_.tokens) || !queryID(req, res, "id", &id)) return;
    // The library does not tell a handler that its client went away, and a
    // signal written to a dead connection would be lost: look at the
    // connection itself before taking a signal for it.
    int fd =
        net::findConnectedSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
    // When the connection cannot be found the client is taken as still present.
    auto gone = [fd] { return fd >= 0 && net::peerClosed(fd); };
    if (auto sig = boxes_.take(id, opts_.hold, gone)) {
      res.status = 200;
      res.set_content(*sig, "application/json");
    } else {
      // 204 means no signal arrived within the hold time or the server is closing.
      res.status = 204;
    }
  });

  r.Post("/admin/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    if (opts_.adminToken.empty()) return reply(res, 404, "admin endpoints are not configured");
    if (!authorized(req, res, {opts_.adminToken})) return;
    std::string peer = req.get_param_value("peer");
    // The query parameter comes first; the body is read only when it is missing.
    if (peer.empty() && !req.body.empty()) {
      ojson j;
      if (!parseJSONBody(req, res, opts_.maxBody, &j)) return;
      if (j.is_object()) peer = textField(j, "peer");
    }
    if (!checkID(res, "peer", peer)) return;
    ojson delivered = ojson::array(), failed = ojson::array();
    for (const auto& to : boxes_.correspondents(peer)) {
      ojson sig{{"type", "revoke"}, {"to", to}, {"from", kServerSender}, {"peer", peer}};
      // Revoke signals come from "_server", so the server itself is recorded as a sender.
      bool ok = boxes_.put(kServerSender, to, sig.dump()) == PutResult::ok;
      (ok ? delivered : failed).push_back(to);
    }
    logLine(fmt::format("revoke {}: sent to {} mailboxes, {} failed", quote(peer), delivered.size(),
                        failed.size()));
    ojson out{{"peer", peer}, {"delivered_to", delivered}, {"failed", failed}};
    res.set_content(out.dump(), "application/json");
  });

  r.Get("/turn-credentials", [this](const httplib::Request& req, httplib::Response& res) {
    if (opts_.turnSecret.empty()) return reply(res, 404, "TURN credentials are not configured");
    std::string id;
    if (!authorized(req, res, opts_.tokens) || !queryID(req, res, "id", &id)) return;
    // The credentials expire turnTTL after minting.
    auto creds = mintTurnCredentials(opts_.turnSecret, id, WallClock::now() + opts_.turnTTL);
    res.set_content(turnCredentialsJSON(creds, opts_.turnTTL, opts_.turnURLs), "application/json");
  });

  r.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id;
    ojson j;
    if (!authorized(req, res, opts_.tokens) || !queryID(req, res, "id", &id) ||
        !parseJSONBody(req, res, opts_.maxReportBody, &j)) {
      return;
    }
    // The body is stored as sent, after the check that it is valid JSON.
    reports_.store(id, req.body);
    res.status = 204;
  });

  r.Get("/reports", [this, viewers](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res, viewers)) return;
    // Without an id every report is returned in one object.
    if (!req.has_param("id")) return res.set_content(reports_.allJSON(), "application/json");
    auto one = reports_.oneJSON(req.get_param_value("id"));
    if (!one) return reply(res, 404, "no report for that id");
    res.set_content(*one, "application/json");
  });

  r.Get("/agent/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_) return reply(res, 404, "no control-plane document is configured");
    if (!authorized(req, res, opts_.tokens)) return;
    // since -1 asks for the current document without waiting; timeout 0 makes any wait return at
    // once.
    int64_t since = -1, timeout = 0;
    if (req.has_param("since") && !parseInt(req.get_param_value("since"), &since)) {
      return reply(res, 400, "since must be an integer");
    }
    if (req.has_param("timeout") &&
        (!parseInt(req.get_param_value("timeout"), &timeout) || timeout < 0)) {
      return reply(res, 400, "timeout must be a whole number of seconds");
    }
    // Reread before answering, so a changed file is seen without waiting for the housekeeping
    // tick.
    state_->refresh();
    auto doc = state_->current();
    // The poll waits only when the client already holds the current version.
    if (doc && req.has_param("since") && doc->version == since) {
      doc = state_->waitChange(since,
                               std::min<Duration>(std::chrono::seconds(timeout), kMaxStateWait));
    }
    if (!doc) {
      res.set_header("Retry-After", "5");
      return reply(res, 503, "the control-plane document is not available");
    }
    res.set_header("X-Agent-State-Version", std::to_string(doc->version));
    // Still the same version after the wait: 304 with no body, the version in the header.
    if (req.has_param("since") && doc->version == since) {
      res.status = 304;
      return;
    }
    res.set_content(doc->body, "application/json");
  });
}

}  // namespace quillon::sigserver
