// The mailbox hub: one polling task per (signaling URL, own id) that hands
// each signal to the router of the peer that sent it, parking signals of
// peers whose router has not joined yet.
#pragma once

#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "core/signaling/signal.h"

namespace quillon {

class App;
class router;

struct hubKey {
  std::string sigURL;
  std::string id;
  auto operator<=>(const hubKey&) const = default;
};

struct parkedSignal {
  Signal sig;
  SteadyTime at;
};

class mailboxHub {
 public:
  static constexpr size_t kMaxParked = 64;
  static constexpr Duration kParkFor = 30s;

  mailboxHub(App& app, hubKey k) : a(app), key(std::move(k)) {}

  void add(const std::shared_ptr<router>& r);
  // True when no router is left.
  bool remove(const router& r);
  void run(const Context& ctx);
  void dispatch(const Signal& sig);
  bool isClosing();
  void setClosing();
  size_t parkedCount();

  App& a;
  const hubKey key;
  CancelFunc cancel;
  Event done;
  // The clock of the parking times (tests move it).
  std::function<SteadyTime()> now = [] { return SteadyClock::now(); };

 private:
  void parkLocked(const Signal& sig);
  void dropExpiredLocked(SteadyTime t);

  std::mutex mu;  // guards routers, parked and closing
  std::map<std::string, std::shared_ptr<router>> routers;
  std::deque<parkedSignal> parked;
  bool closing = false;
};

// Registers r with the hub of its slot's mailbox, starting the hub if there
// is none; returns the function that leaves it again.
std::function<void()> joinHub(App& a, const Context& ctx, const std::shared_ptr<router>& r);
void leaveHub(App& a, const std::shared_ptr<mailboxHub>& hub, const std::shared_ptr<router>& r);

}  // namespace quillon
