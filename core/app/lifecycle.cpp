/*
 * Drives a run of the App. Launch resets the run state under mu, starts the services and the
 * slots, and spawns a watcher that tears down once the run context is cancelled. Stop cancels that
 * context and waits for the done event that teardown fires; Wait only waits for it.
 */
#include "base/backoff.h"
#include "base/task.h"
#include "core/app/app.h"
#include "core/session/turn_credentials.h"
#include "http/client.h"
#include "http/server.h"

namespace quillon {
namespace {
// Slot i starts i times this after launch, so the fourth slot waits 1.2 s.
constexpr Duration kSlotStagger = 400ms;
}

Error App::Start() {
  if (Error err = Launch()) return err;
  Wait();
  return {};
}

Error App::Launch() {
  Configs slots;
  Context runCtx = Context::background();
  {
    std::unique_lock lk(mu);
    while (running) {
      // Running with a live context is a second launch; running with a cancelled context is a
      // teardown still under way.
      if (!ctx.isDone()) return newError("app is already running");
      // A stop is in progress: wait for it to finish, then look again.
      Event d = *done;
      lk.unlock();
      d.wait();
      lk.lock();
    }
    auto wc = withCancel(Context::background());
    ctx = wc.ctx;
    cancelCtx = wc.cancel;
    done = Event();
    running = true;
    started = false;
    closing = false;
    startedAt = WallClock::now();
    bytesIn = 0;
    bytesOut = 0;
    proxyTotal = 0;
    resetPairs();

    // These are filled only when unset, so later launches keep what the caller gave.
    if (!DatachannelOrdered) DatachannelOrdered = true;
    if (!DatachannelIdleTimeout) DatachannelIdleTimeout = 600;
    if (!StatusDatachannelTimeout) StatusDatachannelTimeout = 12;

    slots = configs;
    runCtx = ctx;
  }
  clearLive();
  warnPartialReliability();

  if (Error err = startServices(runCtx, slots)) {
    // No watcher exists yet, so teardown is run here directly, so that done still fires and
    // running goes back to false.
    cancelCtx();
    teardown();
    return err;
  }

  log("Quillon\nversion {}", buildVersion());
  startTurnAuto(*this, runCtx, slots);

  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < slots.size(); i++) {
      startConfig(runCtx, slots[i], kSlotStagger * static_cast<int64_t>(i));
    }
    started = true;
  }

  if (AgentMode) {
    warn("agent mode: the control-plane agent is not part of this build, so no pairs will run");
  }

  // The watcher stays outside wg, because teardown waits on wg and runs on this very task.
  spawn([this, runCtx] {
    runCtx.wait();
    teardown();
  });
  return {};
}

// Stream channels are ordered and fully reliable unless configured
// otherwise. A limit lets SCTP give up on a message: an ordered stream that
// lost one is closed, an unordered one cannot tell.
void App::warnPartialReliability() {
  if (!DatachannelOrdered.value_or(true)) {
    warn("stream channels are unordered: the bytes of a stream can arrive out of order");
  }
  if (DatachannelMaxRetransmits) {
    warn(
        "stream channels give up on a message after {} retransmissions; a stream that loses "
        "one is closed",
        *DatachannelMaxRetransmits);
  } else if (DatachannelMaxPacketLifeTime) {
    warn("stream channels give up on a message after {}ms; a stream that loses one is closed",
         *DatachannelMaxPacketLifeTime);
  }
}

void App::Wait() {
  std::optional<Event> d;
  {
    std::lock_guard lk(mu);
    d = done;
  }
  // Before any Launch there is no event, and Wait returns at once.
  if (d) d->wait();
}

void App::Stop() {
  CancelFunc cancel;
  std::optional<Event> d;
  size_t n;
  {
    std::lock_guard lk(mu);
    if (!running) return;
    cancel = cancelCtx;
    d = done;
    n = configs.size();
  }
  log("Stopping... {}", n);
  cancel();
  d->wait();
}

void App::teardown() {
  {
    std::lock_guard lk(mu);
    closing = true;
  }
  std::unique_ptr<http::Server> srv;
  {
    std::lock_guard lk(mu);
    // The server is taken out under mu and closed outside it; closing it ends its serve task,
    // which the wg.wait below depends on.
    srv = std::move(pprofSrv);
  }
  stopTurnAuto(*this);
  closeListeners();
  if (srv) srv->close();
  wg.wait();
  srv.reset();
  {
    std::lock_guard lk(httpMu);
    if (httpClient) httpClient->closeIdleConnections();
  }
  closeICEMuxes();
  clearLive();
  std::optional<Event> d;
  {
    std::lock_guard lk(mu);
    running = false;
    started = false;
    d = done;
  }
  d->fire();
}

void App::startConfig(const Context& runCtx, const std::shared_ptr<Config>& slot, Duration delay) {
  auto wc = withCancel(runCtx);
  slot->cancel = wc.cancel;
  slot->done = Event();
  Event slotDone = *slot->done;
  spawn(wg, [this, slot, slotCtx = wc.ctx, cancel = wc.cancel, slotDone, delay]() mutable {
    if (sleepCtx(slotCtx, delay)) runLoop(*slot, slotCtx);
    // Cancelling afterwards releases the slot's child context, even when the loop ended on its
    // own.
    cancel();
    slotDone.fire();
  });
}

}  // namespace quillon
