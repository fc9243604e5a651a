// The heartbeat on the status channel: the reader that answers the peer's
// lines, the ping loop, and the liveness check that closes a silent session.
#include <algorithm>

#include "base/select.h"
#include "base/text.h"
#include "base/timer.h"
#include "core/session/session.h"
#include "core/session/status_lines.h"

namespace quillon {
namespace {
// The minimum spacing between connection tables logged from the status reader.
constexpr Duration kTableLogEvery = 30s;
}

const Error errHeartbeatTimeout = newError("heartbeat timeout");

void session::openStatusChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  // A weak reference keeps a pending open callback from holding the session alive.
  std::weak_ptr<session> weak = shared_from_this();
  dc->onOpen([weak, dc] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<rtc::MessageStream> stream;
    if (Error err = dc->detach(&stream)) {
      s->close(errorf("failed to detach status channel: {}", err));
      return;
    }
    // The stream is stored only while the context is live, under statusStreamLock, which close
    // also takes. A stream opened after close is closed here instead.
    bool stored = false;
    {
      std::lock_guard lk(s->statusStreamLock);
      if (!s->ctx.isDone()) {
        s->statusStream = stream;
        stored = true;
      }
    }
    if (!stored) {
      stream->close();
      return;
    }
    s->startHeartbeat();
  });
}

void session::startHeartbeat() {
  updateLastCommandTime();
  auto self = shared_from_this();
  spawn([self] { self->handleStatusCommands(); });
  // Clients ping, and so do hosts whose peer is version 2 or later. Other hosts only answer and
  // check liveness.
  if (cfg->Mode == "client" || peerV >= 2) spawn([self] { self->pingLoop(); });
  spawn([self] { self->checkTimeoutLoop(); });
}

Duration session::heartbeatInterval() const {
  // Zero or less means 1s. The ping ticker and the liveness ticker both use this interval.
  return app->heartbeatInterval > Duration::zero() ? app->heartbeatInterval : 1s;
}

std::shared_ptr<rtc::MessageStream> session::getStatusStream() {
  std::lock_guard lk(statusStreamLock);
  return statusStream;
}

std::shared_ptr<rtc::MessageStream> session::heartbeatReady() {
  auto st = getStatusStream();
  // Pings and liveness checks pause while ICE is not Connected.
  if (!st || iceState() != rtc::ice::ConnectionState::Connected) return nullptr;
  return st;
}

void session::handleStatusCommands() {
  auto st = getStatusStream();
  if (!st) return;
  // Returning false stops the reader. That happens when the context ends or a write returns an
  // error.
  readStatusLines(*st, [&](std::string_view line) {
    if (ctx.isDone()) return false;
    std::string reply = handleStatusLine(line);
    int64_t now = nowUnixNanos();
    if (now - lastTableLog.load() > kTableLogEvery.count()) {
      lastTableLog = now;
      logConnection();
    }
    if (reply.empty()) return true;
    return !st->write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  });
  st->close();
}

void session::pingLoop() {
  Ticker tick(heartbeatInterval());
  for (;;) {
    std::optional<SteadyTime> t;
    if (select(ctx, recvInto(tick.chan(), t)) == 0) return;
    auto st = heartbeatReady();
    if (!st) continue;
    std::string line;
    if (peerV >= 2) {
      line = nextPing();
    } else {
      // Version-1 peers get a bare "ping", and its send time is recorded in hb.lastPing under
      // hb.mu.
      std::lock_guard lk(hb.mu);
      hb.lastPing = SteadyClock::now();
      line = "ping\n";
    }
    if (Error err = st->write({reinterpret_cast<const uint8_t*>(line.data()), line.size()})) {
      if (ctx.isDone()) return;
      debug("{} failed to write ping to stream: {}", err);
    }
  }
}

Duration session::livenessTimeout() {
  // Example: unset StatusDatachannelTimeout with a 1s interval gives max(12s, 5s) = 12s. Smoothed
  // 200ms and variance 50ms give 8*(200ms + 200ms) = 3.2s, so 12s stands.
  Duration floor = std::chrono::seconds(app->StatusDatachannelTimeout.value_or(12));
  Duration limit = std::max(floor, 5 * heartbeatInterval());
  rttSnapshot r = rtt.snapshot();
  if (r.samples > 0) limit = std::max(limit, 8 * (r.smoothed + 4 * r.variance));
  return limit;
}

void session::checkTimeoutLoop() {
  Ticker tick(heartbeatInterval());
  for (;;) {
    std::optional<SteadyTime> t;
    if (select(ctx, recvInto(tick.chan(), t)) == 0) return;
    int64_t last = lastRx.load();
    // While the channel is not ready, ICE is degraded or nothing has been received yet, the
    // timestamp is refreshed. Silence is then measured from recovery, not from before the outage.
    if (!heartbeatReady() || degraded || last == 0) {
      updateLastCommandTime();
      continue;
    }
    Duration silent(nowUnixNanos() - last);
    if (silent > livenessTimeout()) {
      close(errorf("{}: nothing received for {} (streams active: {})", errHeartbeatTimeout,
                   formatDuration(roundDuration(silent, 1ms)), getCountLiveConnection()));
      return;
    }
  }
}

}  // namespace quillon
