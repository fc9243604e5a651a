/*
 * Keeps one slot connected. runLoop registers a router and joins the hub, then repeatedly calls
 * runSession. runSession builds a session: the offerer creates one, and the answerer accepts a
 * pending offer through the router. It then runs the handshake and waits for ICE, and blocks until
 * the session's context ends. It returns the connected time and the cause, which runLoop uses to
 * choose between an immediate retry and a backoff pause.
 */
#include "base/backoff.h"
#include "base/task.h"
#include "base/text.h"
#include "core/app/app.h"
#include "core/session/session.h"
#include "core/signaling/errors.h"
#include "core/signaling/hub.h"
#include "core/signaling/router.h"
#include "core/signaling/send.h"

namespace quillon {
namespace {
// A session that stays up at least this long resets the backoff, so a later drop starts again from
// the shortest pause.
constexpr Duration kLongSession = 10s;
}

void connStats::noteError(const Error& err) {
  if (!err) return;
  std::lock_guard lk(mu);
  lastErr = err.message();
  lastErrAt = WallClock::now();
}

// A slot's run loop keeps one session with its peer up until the slot's
// context ends: at once again after the peer restarted, after a growing,
// randomised pause otherwise.
void App::runLoop(Config& slot, const Context& slotCtx) {
  auto rt = std::make_shared<router>(slot);
  slot.rt = rt;
  addRouter(*this, rt);
  auto leave = joinHub(*this, slotCtx, rt);
  WaitGroup resetWG;
  // The answerer sends its reset in the background. resetWG is awaited before teardown because the
  // task holds a reference to slot.
  if (!slot.isOfferer()) {
    quillon::spawn(resetWG, [&slot, slotCtx] { sendReset(slot, slotCtx, ""); });
  }

  Backoff bo(500ms, 30s);
  while (!slotCtx.isDone()) {
    auto [connectedFor, err] = runSession(slot, slotCtx);
    if (slotCtx.isDone()) break;
    slot.st.noteError(err);
    if (connectedFor >= kLongSession) bo.reset();
    // These causes mean the peer or the credentials changed, so the loop retries without sleeping
    // and without advancing the backoff.
    if (is(err, errPeerRestarted) || is(err, errPeerNoSession) || is(err, errTURNExpired)) {
      log("{} {}, reconnecting immediately", slot.channelName, err);
      continue;
    }
    // A rejected token jumps straight to the 30s ceiling instead of retrying fast.
    if (is(err, errTokenRejected)) bo.toMax();
    Duration delay = bo.next();
    warn("{} session ended, reconnecting in {}: {}", slot.channelName,
         formatDuration(roundDuration(delay, 1ms)), err);
    if (!sleepCtx(slotCtx, delay)) break;
  }

  resetWG.wait();
  leave();
  removeRouter(*this, rt);
}

std::pair<Duration, Error> App::runSession(Config& slot, const Context& ctx) {
  if (!slot.rt) slot.rt = std::make_shared<router>(slot);
  std::shared_ptr<session> s;
  std::shared_ptr<pendingOffer> offer;
  Error err;
  if (slot.isOfferer()) {
    err = session::newSession(ctx, slot, newSessionID(), &s);
    if (!err) slot.rt->attach(s);
  } else {
    err = slot.rt->acceptOffer(ctx, &s, &offer);
  }
  if (err) return {Duration::zero(), errorf("failed to setup peer connection, {}", err)};

  slot.st.attempts++;
  slot.st.cur.store(s);
  // Release runs on every return from here. It shuts the session down and clears cur only if cur
  // still holds this session.
  struct Release {
    Config& slot;
    std::shared_ptr<session>& s;
    ~Release() {
      s->shutdown();
      std::shared_ptr<session> expected = s;
      slot.st.cur.compare_exchange_strong(expected, nullptr);
    }
  } release{slot, s};

  s->start();
  // A HandshakeTimeout of zero or less falls back to 60s, and the same limit bounds
  // awaitConnected.
  Duration limit = HandshakeTimeout > Duration::zero() ? HandshakeTimeout : 60s;
  if (Error herr = s->handshake(limit, offer ? &offer->sig : nullptr,
                                offer ? offer->cands : std::vector<ICECandidateInit>{})) {
    // A peer-restart cause takes precedence over the handshake error, so runLoop reconnects at
    // once.
    Error c = s->cause();
    if (is(c, errPeerRestarted)) return {Duration::zero(), c};
    return {Duration::zero(), herr};
  }
  if (Error cerr = s->awaitConnected(limit)) return {Duration::zero(), cerr};

  slot.st.connects++;
  // Example: a session up for 12s returns 12s, which reaches kLongSession and resets the backoff.
  SteadyTime since = SteadyClock::now();
  s->ctx.wait();
  return {SteadyClock::now() - since, s->cause()};
}

}  // namespace quillon
