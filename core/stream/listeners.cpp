// The client's listeners: every accepted connection is carried on a stream
// channel of the best live session of its listen address.
#include "base/backoff.h"
#include "base/task.h"
#include "core/session/session.h"

namespace quillon {
namespace {
// Each accepted connection gets up to 5 waits-and-opens with a 200ms pause between failed opens.
// Accept timeouts are retried after 50ms. The 5s wait replaces any configured wait that is not
// positive.
constexpr int kOpenAttempts = 5;
constexpr Duration kOpenRetryPause = 200ms;
constexpr Duration kAcceptRetryPause = 50ms;
constexpr Duration kDefaultWait = 5s;

// For example, zero or a negative duration gives 5s, while 2s stays 2s.
Duration orDefault(Duration d) {
  return d > Duration::zero() ? d : kDefaultWait;
}
}  // namespace

// Only client slots listen. Several slots with the same address share one listener, because
// ensureListener skips addresses already present. The first bind failure closes every listener
// opened so far and returns that error.
Error App::startListeners(const Context& runCtx, const Configs& slots) {
  {
    std::lock_guard lk(listenersMu);
    listeners.clear();
  }
  for (const auto& c : slots) {
    if (c->Mode != "client") continue;
    if (c->ListenTCPAddr.empty()) {
      warn("{} has no listen address, not listening", c->channelName);
      continue;
    }
    if (Error err = ensureListener(runCtx, c->ListenTCPAddr)) {
      closeListeners();
      return err;
    }
  }
  return {};
}

// The lock is held across listen, so two callers for one address cannot both bind it. The accept
// loop runs on its own task in wg with the run context.
Error App::ensureListener(const Context& runCtx, const std::string& address) {
  std::lock_guard lk(listenersMu);
  if (listeners.contains(address)) return {};
  std::shared_ptr<net::TcpListener> ln;
  if (Error err = net::TcpListener::listen(address, &ln)) {
    Error e = errorf("failed to listen on {}: {}", address, err);
    logErr("{}", e);
    return e;
  }
  listeners[address] = ln;
  spawn(wg, [this, runCtx, address, ln] { acceptLoop(runCtx, address, ln); });
  return {};
}

// Listeners are collected under the lock and closed after it is released. Closing one makes its
// accept loop end through errClosed.
void App::pruneListeners(const std::set<std::string>& keep) {
  std::vector<std::shared_ptr<net::TcpListener>> gone;
  {
    std::lock_guard lk(listenersMu);
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(it->second);
      it = listeners.erase(it);
    }
  }
  for (const auto& ln : gone) ln->close();
}

// Swapping the map out empties it under the lock, so later ensureListener calls bind afresh. A
// failure to close is only warned about.
void App::closeListeners() {
  std::map<std::string, std::shared_ptr<net::TcpListener>> all;
  {
    std::lock_guard lk(listenersMu);
    all.swap(listeners);
  }
  for (const auto& [address, ln] : all) {
    if (Error err = ln->close()) warn("Failed to close listener {}: {}", address, err);
  }
}

// Each accepted connection is handled on its own task, so a slow open never blocks accepting. Any
// error other than a timeout, a closed listener or a finished context ends the loop, but the
// listener stays in the map.
void App::acceptLoop(const Context& runCtx, const std::string& address,
                     std::shared_ptr<net::TcpListener> ln) {
  for (;;) {
    std::shared_ptr<net::TcpConn> conn;
    Error err = ln->accept(&conn);
    if (!err) {
      spawn(wg, [this, runCtx, address, conn] { handleTCPConnection(runCtx, address, conn); });
      continue;
    }
    if (runCtx.isDone() || is(err, net::errClosed)) return;
    if (is(err, net::errTimeout)) {
      if (!sleepCtx(runCtx, kAcceptRetryPause)) return;
      continue;
    }
    logErr("listener {} stopped: {}", address, err);
    return;
  }
}

// If waitLive fails, the connection is closed at once with no retry. Only open failures are
// retried, and each retry picks a session again, possibly a different one.
void App::handleTCPConnection(const Context& runCtx, const std::string& address,
                              std::shared_ptr<net::TcpConn> conn) {
  for (int attempt = 1; attempt <= kOpenAttempts; attempt++) {
    std::shared_ptr<session> s;
    if (Error err = waitLive(runCtx, address, orDefault(LiveSessionWait), &s)) {
      if (!runCtx.isDone()) {
        warn("No live connection for {}, closing {}", address, conn->remoteAddr());
      }
      break;
    }
    std::shared_ptr<rtc::MessageStream> stream;
    std::shared_ptr<rtc::DataChannel> dc;
    Error err = s->openStream(runCtx, *conn, orDefault(DataChannelOpenTimeout), &stream, &dc);
    // The chosen session's opening count was raised when nextLiveLocked picked it. Releasing it on
    // both success and failure keeps its placement load correct.
    s->releaseOpening();
    if (!err) {
      // On success bridge runs on this same task and closes conn itself, so the function returns
      // without reaching the close below.
      s->bridge(std::move(stream), conn, std::move(dc));
      return;
    }
    if (runCtx.isDone()) break;
    warn("{} could not open data channel for {} (attempt {}/{}): {}", s->name(), conn->remoteAddr(),
         attempt, kOpenAttempts, err);
    // There is no pause after the last attempt. A canceled sleep also ends the retries.
    if (attempt == kOpenAttempts || !sleepCtx(runCtx, kOpenRetryPause)) break;
  }
  conn->close();
}

}  // namespace quillon
