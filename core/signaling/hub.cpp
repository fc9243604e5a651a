/*
 * Runs one polling task per hub key that reads a mailbox and hands each signal to the router
 * registered for its sender. joinHub creates the hub and its task on first join, and leaveHub
 * stops and unregisters it when the last router leaves. A signal with no router yet is parked for
 * up to kParkFor (at most kMaxParked of them) and handed over when add registers its peer. The
 * hub's mu guards routers, parked and closing, while App::hubMu guards the App's hub map and makes
 * a joiner that finds a closing hub wait on its done event and start a fresh one.
 */
#include "core/signaling/hub.h"

#include "base/backoff.h"
#include "base/task.h"
#include "base/text.h"
#include "core/app/app.h"
#include "core/signaling/errors.h"
#include "core/signaling/exchange.h"
#include "core/signaling/router.h"

namespace quillon {

void mailboxHub::add(const std::shared_ptr<router>& r) {
  const std::string& peer = r->c.PeerID;
  std::vector<Signal> taken;
  {
    std::lock_guard lk(mu);
    // A different router object for the same peer replaces the old one in the map; adding the same
    // router again is silent.
    if (routers.count(peer) && routers[peer] != r) {
      a.warn("mailbox {}: a second Config for peer {} replaces the first", key.id, peer);
    }
    routers[peer] = r;
    SteadyTime t = now();
    std::deque<parkedSignal> keep;
    for (auto& p : parked) {
      // Expired signals are dropped during this pass as well, not only when a new one is parked.
      if (t - p.at > kParkFor) continue;
      if (p.sig.From == peer) {
        taken.push_back(std::move(p.sig));
      } else {
        keep.push_back(std::move(p));
      }
    }
    parked = std::move(keep);
  }
  // Handed over after mu is released, in arrival order, so the router's dispatch (which takes its
  // own lock and may close sessions) never runs under the hub lock.
  for (const auto& sig : taken) {
    a.debug("mailbox {}: handing over a parked {} signal from {}", key.id, sig.Type, peer);
    r->dispatch(sig);
  }
}

bool mailboxHub::remove(const router& r) {
  std::lock_guard lk(mu);
  auto it = routers.find(r.c.PeerID);
  // Erases only when the entry is this very router, so a router that a second Config replaced
  // cannot remove its successor.
  if (it != routers.end() && it->second.get() == &r) routers.erase(it);
  return routers.empty();
}

bool mailboxHub::isClosing() {
  std::lock_guard lk(mu);
  return closing;
}

void mailboxHub::setClosing() {
  std::lock_guard lk(mu);
  closing = true;
}

size_t mailboxHub::parkedCount() {
  std::lock_guard lk(mu);
  return parked.size();
}

void mailboxHub::run(const Context& ctx) {
  Backoff bo(200ms, 10s);
  bool tokenLogged = false;
  while (!ctx.isDone()) {
    Signal sig;
    Error err = pollMailbox(a, ctx, key.sigURL, key.id, &sig);
    if (err) {
      // Returning ends run, after which the spawned task fires done for leaveHub and waiting
      // joiners.
      if (ctx.isDone() || is(err, errCanceled)) return;
      Duration delay = signalingRetryDelay(err, bo.next());
      // A rejected token is logged once per run of failures; tokenLogged is cleared after a
      // successful poll, so a later rejection is logged again. Other poll errors are retried
      // without logging.
      if (is(err, errTokenRejected) && !tokenLogged) {
        a.logAt(a.AgentMode ? LogLevel::Warn : LogLevel::Error, "mailbox {}: {}; retrying in {}",
                key.id, err, formatDuration(roundDuration(delay, 1s)));
        tokenLogged = true;
      }
      sleepCtx(ctx, delay);
      continue;
    }
    bo.reset();
    tokenLogged = false;
    dispatch(sig);
  }
}

void mailboxHub::dispatch(const Signal& sig) {
  // An empty Type is a poll that found nothing.
  if (sig.Type.empty()) return;
  std::shared_ptr<router> r;
  {
    std::lock_guard lk(mu);
    // A server revoke names no sender peer, so it goes to the first router in map order; that
    // router's dispatch passes it through revokePeer to every router of the App.
    if (sig.Type == "revoke" && sig.From == "_server") {
      if (!routers.empty()) r = routers.begin()->second;
    } else if (auto it = routers.find(sig.From); it != routers.end()) {
      r = it->second;
    }
    if (!r) {
      parkLocked(sig);
      return;
    }
  }
  r->dispatch(sig);
}

// parked is kept in arrival order, so expired entries are always at the front.
void mailboxHub::dropExpiredLocked(SteadyTime t) {
  while (!parked.empty() && t - parked.front().at > kParkFor) parked.pop_front();
}

void mailboxHub::parkLocked(const Signal& sig) {
  // No revoke is ever parked, whoever sent it.
  if (sig.Type == "revoke") return;
  a.debug("mailbox {}: parking a {} signal from {} (no pair for it yet)", key.id, sig.Type,
          sig.From);
  SteadyTime t = now();
  dropExpiredLocked(t);
  // After expiry, a full queue loses its oldest entry, so it never holds more than 64.
  if (parked.size() >= kMaxParked) parked.pop_front();
  parked.push_back({sig, t});
}

std::function<void()> joinHub(App& a, const Context& ctx, const std::shared_ptr<router>& r) {
  r->setCtx(ctx);
  hubKey key{r->c.SigBaseURL, r->c.ClientID};
  std::shared_ptr<mailboxHub> hub;
  for (;;) {
    std::unique_lock lk(a.hubMu);
    auto it = a.hubs.find(key);
    if (it != a.hubs.end() && it->second->isClosing()) {
      Event d = it->second->done;
      lk.unlock();
      d.wait();
      continue;
    }
    if (it == a.hubs.end()) {
      hub = std::make_shared<mailboxHub>(a, key);
      a.hubs[key] = hub;
      // The task runs under a child of the App's run context, not ctx, so it outlives the joining
      // caller; cancel is kept for leaveHub.
      auto wc = withCancel(a.runContext());
      hub->cancel = wc.cancel;
      spawn(a.wg, [hub, hctx = wc.ctx] {
        hub->run(hctx);
        hub->done.fire();
      });
    } else {
      hub = it->second;
    }
    hub->add(r);
    break;
  }
  return [&a, hub, r] { leaveHub(a, hub, r); };
}

void leaveHub(App& a, const std::shared_ptr<mailboxHub>& hub, const std::shared_ptr<router>& r) {
  {
    std::lock_guard lk(a.hubMu);
    // remove and setClosing happen under hubMu, so no joinHub can add a router between the last
    // removal and the closing mark.
    if (!hub->remove(*r)) return;
    hub->setClosing();
    hub->cancel();
  }
  // done is awaited without hubMu so other joins and leaves can proceed; joiners seeing closing
  // wait on done themselves.
  hub->done.wait();
  std::lock_guard lk(a.hubMu);
  auto it = a.hubs.find(hub->key);
  if (it != a.hubs.end() && it->second == hub) a.hubs.erase(it);
}

}  // namespace quillon
