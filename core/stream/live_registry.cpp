// The registry of live sessions per listen address, and the wait for one.
#include <algorithm>

#include "base/select.h"
#include "core/session/session.h"

namespace quillon {

// The caller holds liveMu. Firing wakes every current waiter, and the fresh Event makes later
// waiters wait for the next change.
void App::fireLiveChangedLocked() {
  if (liveChanged) liveChanged->fire();
  liveChanged = Event();
}

void App::clearLive() {
  std::lock_guard lk(liveMu);
  live.clear();
  liveTotal = 0;
}

// Closed sessions and duplicates are ignored. The status callback reports "Connected" only on the
// move from zero to one live session in total.
void App::addLive(const std::shared_ptr<session>& s) {
  std::lock_guard lk(liveMu);
  if (s->ctx.isDone()) return;
  auto& set = live[s->cfg->ListenTCPAddr];
  if (std::find(set.sessions.begin(), set.sessions.end(), s) != set.sessions.end()) return;
  if (liveTotal == 0 && coreCallback) coreCallback->OnEmitStatus(1, "Connected");
  set.sessions.push_back(s);
  liveTotal++;
  fireLiveChangedLocked();
}

// The post-decrement compares the old total, so "Disconnected" is reported only when the last live
// session goes. An emptied set is erased, and a scan start past the shortened list wraps to 0.
void App::removeLive(const session* s) {
  std::lock_guard lk(liveMu);
  auto it = live.find(s->cfg->ListenTCPAddr);
  if (it == live.end()) return;
  auto& list = it->second.sessions;
  auto pos = std::find_if(list.begin(), list.end(), [s](const auto& p) { return p.get() == s; });
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) {
    live.erase(it);
  } else if (it->second.next >= list.size()) {
    it->second.next = 0;
  }
  if (liveTotal-- == 1 && coreCallback) coreCallback->OnEmitStatus(2, "Disconnected");
}

void App::notifyLive() {
  std::lock_guard lk(liveMu);
  fireLiveChangedLocked();
}

std::vector<std::shared_ptr<session>> App::liveSnapshot(const std::string& address) {
  std::lock_guard lk(liveMu);
  auto it = live.find(address);
  if (it == live.end()) return {};
  return it->second.sessions;
}

// One timer bounds the whole wait across every retry. Reading the event under the same lock as the
// check means a change landing in between still wakes this wait. Select index 0 is a change, index
// 1 is the caller's context, and the timer gives "no live session".
Error App::waitLive(const Context& wctx, const std::string& address, Duration wait,
                    std::shared_ptr<session>* out) {
  Timer timer(wait);
  for (;;) {
    Event changed;
    {
      std::lock_guard lk(liveMu);
      if ((*out = nextLiveLocked(address))) return {};
      if (!liveChanged) liveChanged = Event();
      changed = *liveChanged;
    }
    switch (select(changed, wctx, timer)) {
      case 0:
        continue;
      case 1:
        return wctx.err();
      default:
        return newError("no live session");
    }
  }
}

}  // namespace quillon
