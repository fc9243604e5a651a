/*
 * Each router serves one slot: the hub feeds it that peer's signals through dispatch, which sends
 * each type to its handler. Under mu it holds the current session, the answerer's pending offer
 * and the run context set when the router joins a hub. onOffer stores a new offer and wakes
 * acceptOffer through the one-slot notify channel; acceptOffer then builds a session and claims
 * the offer together with the candidates collected for it. A server revocation is offered to every
 * router in the App's set, which addRouter and removeRouter maintain.
 */
#include "core/signaling/router.h"

#include "base/select.h"
#include "base/task.h"
#include "base/text.h"
#include "core/app/app.h"
#include "core/session/session.h"
#include "core/signaling/send.h"

namespace quillon {

void router::attach(std::shared_ptr<session> s) {
  std::lock_guard lk(mu);
  cur = std::move(s);
}

void router::detach(const session* s) {
  std::lock_guard lk(mu);
  if (cur.get() == s) cur.reset();
}

void router::setCtx(const Context& runCtx) {
  std::lock_guard lk(mu);
  ctx = runCtx;
}

Context router::runCtx() {
  std::lock_guard lk(mu);
  // Before setCtx is called, the background context is returned.
  return ctx ? *ctx : Context::background();
}

std::shared_ptr<session> router::current() {
  std::lock_guard lk(mu);
  return cur;
}

std::shared_ptr<pendingOffer> router::pendingNow() {
  std::lock_guard lk(mu);
  return pending;
}

Error router::acceptOffer(const Context& waitCtx, std::shared_ptr<session>* out,
                          std::shared_ptr<pendingOffer>* offer) {
  for (;;) {
    bool have;
    {
      std::lock_guard lk(mu);
      have = pending != nullptr;
    }
    if (!have) {
      std::optional<std::monostate> wake;
      // select returns 0 when waitCtx ends first; a wake may be stale, so the loop checks pending
      // again.
      if (select(waitCtx, recvInto(notify, wake)) == 0) return waitCtx.err();
      continue;
    }
    std::shared_ptr<session> s;
    // The session is built without mu, so the offer may be replaced, revoked or taken meanwhile.
    if (Error err = session::newSession(waitCtx, c, "", &s)) return err;
    {
      std::lock_guard lk(mu);
      // If pending was cleared while the session was built, the new session is shut down and the
      // wait starts over.
      if (pending) {
        *offer = std::move(pending);
        pending.reset();
        s->id = (*offer)->sig.Session;
        s->peerV = static_cast<int32_t>((*offer)->sig.V);
        cur = s;
        *out = std::move(s);
        return {};
      }
    }
    s->shutdown();
  }
}

void router::dispatch(const Signal& sig) {
  const std::string& t = sig.Type;
  if (t.empty()) return;
  if (t == "offer") {
    onOffer(sig);
  } else if (t == "answer") {
    onAnswer(sig);
  } else if (t == "candidates") {
    onCandidates(sig);
  } else if (t == "reset") {
    onReset(sig);
  } else if (t == "revoke") {
    // Only a server-sent revoke that names a peer is acted on; any other revoke is dropped.
    if (sig.From == "_server" && !sig.Peer.empty()) revokePeer(*c.app, *this, sig.Peer);
  } else {
    c.app->warn("{} received unknown signal type {} from {}", c.channelName, quote(t), sig.From);
  }
}

void router::onOffer(const Signal& sig) {
  App& a = *c.app;
  // An offerer slot never takes offers.
  if (c.isOfferer()) {
    a.debug("{} ignoring unexpected offer from {}", c.channelName, sig.From);
    return;
  }
  if (!sig.SDP) {
    a.warn("{} ignoring offer without SDP", c.channelName);
    return;
  }
  const std::string& id = sig.Session;
  std::shared_ptr<session> replaced;
  {
    std::unique_lock lk(mu);
    // An offer for the current session id is an ICE restart, handed to the session after it starts
    // holding remote candidates, or else a repeat that is dropped.
    if (cur && !id.empty() && id == cur->id) {
      std::shared_ptr<session> s = cur;
      lk.unlock();
      if (sig.ICERestart) {
        s->holdRemoteCandidates();
        s->renegCh.trySend(sig);
      }
      return;
    }
    if (sig.ICERestart) {
      lk.unlock();
      a.log("{} dropping ICE-restart offer for unknown session {}, telling the peer", c.channelName,
            quote(id));
      // The reset is sent on its own task so its retries never block the hub's polling loop; it
      // uses the router's run context.
      spawn(a.wg, [&slot = c, rctx = runCtx(), id] { sendReset(slot, rctx, id); });
      return;
    }
    // A repeat of the waiting offer is ignored so the candidates gathered for it survive; any
    // other offer replaces it and its candidates.
    if (pending && !id.empty() && id == pending->sig.Session) return;
    pending = std::make_shared<pendingOffer>();
    pending->sig = sig;
    // notify holds one item; if a wake is already queued, the extra one is not needed.
    notify.trySend(std::monostate{});
    replaced = cur;
  }
  // The old session is closed outside mu; cur keeps pointing at it until acceptOffer replaces it.
  if (replaced) replaced->close(errPeerRestarted);
}

void router::onAnswer(const Signal& sig) {
  if (!c.isOfferer()) return;
  std::shared_ptr<session> s = current();
  if (!s) return;
  // An answer without a session id is taken for the current session.
  if (!sig.Session.empty() && sig.Session != s->id) return;
  s->answerCh.trySend(sig);
}

void router::onCandidates(const Signal& sig) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lk(mu);
    // Candidates go to the current session on a matching id, or with no id when this side offers;
    // else to the pending offer with that id, stored once each by candidateKey; anything else is
    // dropped.
    if (cur && (sig.Session == cur->id || (sig.Session.empty() && c.isOfferer()))) {
      s = cur;
    } else if (pending && sig.Session == pending->sig.Session) {
      for (const auto& cand : sig.Candidates) {
        if (pending->candSet.insert(candidateKey(cand)).second) pending->cands.push_back(cand);
      }
      return;
    } else {
      return;
    }
  }
  s->applyRemoteCandidates(sig.Candidates);
}

void router::onReset(const Signal& sig) {
  if (!c.isOfferer()) return;
  std::shared_ptr<session> s = current();
  // Only a connected session whose context is still live is closed by a reset.
  if (!s || !s->connected.fired() || s->ctx.isDone()) return;
  if (!sig.Session.empty() && sig.Session != s->id) return;
  c.app->log("{} peer reset: it has no session with us, reconnecting", c.channelName);
  s->close(errPeerNoSession);
}

void router::revokeIfMatches(const std::string& peer) {
  // Client-mode slots never act on revocations.
  if (c.Mode == "client") return;
  // Matches the peer by its full id or its base id.
  if (peer != c.PeerID && peer != baseWireID(c.PeerID)) return;
  c.app->log("{} peer {} revoked by the signaling server, closing its session", c.channelName,
             c.PeerID);
  std::shared_ptr<session> s;
  {
    std::lock_guard lk(mu);
    s = cur;
    pending.reset();
  }
  if (s) s->close(errPeerRevoked);
}

void addRouter(App& a, const std::shared_ptr<router>& r) {
  std::lock_guard lk(a.routersMu);
  a.routers.insert(r);
}

void removeRouter(App& a, const std::shared_ptr<router>& r) {
  std::lock_guard lk(a.routersMu);
  a.routers.erase(r);
}

void revokePeer(App& a, router& r, const std::string& peer) {
  // r comes first; keep holds the others so they stay alive after routersMu is released, since
  // revokeIfMatches closes sessions and runs without the lock.
  std::vector<router*> all{&r};
  std::vector<std::shared_ptr<router>> keep;
  {
    std::lock_guard lk(a.routersMu);
    for (const auto& other : a.routers) {
      if (other.get() == &r) continue;
      keep.push_back(other);
      all.push_back(other.get());
    }
  }
  for (router* each : all) each->revokeIfMatches(peer);
}

}  // namespace quillon
