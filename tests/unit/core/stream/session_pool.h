// Client sessions of one listen address, made but never connected, for the
// placement and registry tests.
#pragma once

#include <memory>
#include <vector>

#include "core/session/session.h"
#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon::testing {

class SessionPool : public SlotFixture {
 protected:
  static constexpr const char* kListen = "127.0.0.1:27777";

  std::shared_ptr<session> make() {
    int n = static_cast<int>(sessions.size()) + 1;
    auto c = slot("client", fmt::format("cli_t{:02d}", n), fmt::format("host_t{:02d}", n));
    c->ListenTCPAddr = kListen;
    std::shared_ptr<session> s;
    EXPECT_FALSE(session::newSession(Context::background(), *c, "s" + std::to_string(n), &s));
    sessions.push_back(s);
    return s;
  }
  // n sessions, registered live in order.
  std::vector<std::shared_ptr<session>> live(int n) {
    std::vector<std::shared_ptr<session>> out;
    for (int i = 0; i < n; i++) {
      out.push_back(make());
      app.addLive(out.back());
    }
    return out;
  }
  // The next placement, its opening reservation released at once.
  std::shared_ptr<session> place() {
    std::lock_guard lk(app.liveMu);
    auto s = app.nextLiveLocked(kListen);
    if (s) s->releaseOpening();
    return s;
  }
  ~SessionPool() override {
    for (auto& s : sessions) s->shutdown();
  }

  std::vector<std::shared_ptr<session>> sessions;
};

}  // namespace quillon::testing
