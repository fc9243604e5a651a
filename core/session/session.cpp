/*
 * Creates and tears down sessions. newSession builds a peer connection, using the slot's TURN
 * credentials when there are any, and a cancelable child context. start wires the connection's
 * callbacks through weak pointers. close cancels once with a cause, and shutdown then detaches
 * from the router, closes the connection, refuses new tasks and waits for spawned ones.
 */
#include "core/session/session.h"

#include "base/random.h"
#include "base/task.h"
#include "core/session/turn_credentials.h"
#include "core/signaling/router.h"

namespace quillon {

const Error errConnectionClosed = newError("connection closed");
const Error errPeerRestarted = newError("peer restarted (new session offered)");
const Error errPeerNoSession = newError("peer has no session with us (it restarted)");
const Error errPeerRevoked = newError("peer revoked by the signaling server");
const Error errTURNExpired = newError("TURN credentials expired");
const Error errNoSDP = newError("signal carries no SDP");

std::string newSessionID() {
  return cryptoRandomHex(8);
}

Error session::newSession(const Context& parent, Config& slot, const std::string& id,
                          std::shared_ptr<session>* out) {
  App& a = *slot.app;
  std::optional<turnCreds> creds = turnCredsFor(a, slot);
  std::shared_ptr<rtc::PeerConnection> pc;
  if (Error err = newPeerConnectionWith(a, creds ? &*creds : nullptr, &pc)) return err;

  std::shared_ptr<session> s(new session());
  auto wc = withCancel(parent);
  s->ctx = wc.ctx;
  s->cancel = wc.cancel;
  s->pairSt = a.pairFor(slot);
  s->cfg = &slot;
  s->app = &a;
  s->pc = pc;
  s->id = id;
  if (creds) s->turnExpiry = creds->expires;
  // iceState asks the connection for its current state on each call.
  s->iceState = [pc] { return pc->iceConnectionState(); };
  *out = std::move(s);
  return {};
}

session::~session() {
  cancel();
}

Error session::cause() const {
  if (!ctx.isDone()) return {};
  Error c = ctx.cause();
  // While the context runs the cause is empty. A plain cancel or a missing cause reads as
  // errConnectionClosed.
  return c && c != errCanceled ? c : errConnectionClosed;
}

void session::start() {
  std::weak_ptr<session> weak = shared_from_this();
  pc->onIceCandidate([weak](std::optional<rtc::IceCandidateInit> c) {
    if (auto s = weak.lock()) s->handleICECandidate(c);
  });
  pc->onIceConnectionStateChange([weak](rtc::ice::ConnectionState st) {
    if (auto s = weak.lock()) s->handleICEStateChange(st);
  });
  pc->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto s = weak.lock()) s->handleDataChannel(dc);
  });
  // The expiry watcher runs only when the credentials carried an expiry.
  if (turnExpiry != WallTime{}) spawn([self = shared_from_this()] { watchTurnExpiry(*self); });
}

bool session::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu);
  // Once shutdown sets stopped, new tasks are refused, so wg.wait cannot be outrun by late spawns.
  if (stopped) return false;
  quillon::spawn(wg, std::move(fn));
  return true;
}

bool session::close(Error c) {
  bool ran = false;
  // Only the first close acts and returns true.
  std::call_once(closeOnce, [&] {
    ran = true;
    if (!c) c = errConnectionClosed;
    log("{} connection closed: {}", c);
    // The context is cancelled before the stream is taken. A concurrent open callback therefore
    // either stored its stream, which is closed here, or sees the context done and closes the
    // stream itself.
    cancel(c);
    app->removeLive(this);
    std::shared_ptr<rtc::MessageStream> st;
    {
      std::lock_guard lk(statusStreamLock);
      st = std::move(statusStream);
    }
    if (st) st->close();
  });
  return ran;
}

void session::shutdown() {
  close();
  if (cfg->rt) cfg->rt->detach(this);
  pc->close();
  {
    // Tasks are cut off only after close cancelled the context, so the tasks still running can
    // return and wg.wait completes.
    std::lock_guard lk(mu);
    stopped = true;
  }
  wg.wait();
}

}  // namespace quillon
