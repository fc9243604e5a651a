// Automatic TURN credentials: one refresher per (signaling URL, base id)
// fetches them from the signaling server's /turn-credentials endpoint and
// keeps them fresh at about 80% of their lifetime; each new session takes
// the current ones, and a session relayed with them is closed when they
// expire.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "core/app/config.h"
#include "core/session/factory.h"

namespace quillon {

class session;

// The answer 404: the server predates the endpoint.
extern const Error errNoTurnEndpoint;  // "signaling server has no /turn-credentials endpoint"

struct turnKey {
  std::string sigURL;
  std::string baseID;
  auto operator<=>(const turnKey&) const = default;
};

struct turnEntry {
  std::shared_mutex mu;                    // guards creds
  std::shared_ptr<const turnCreds> creds;  // none before the first success and after a 404
  CancelFunc cancel;                       // stops the entry's refresher

  std::shared_ptr<const turnCreds> get();
  void set(std::shared_ptr<const turnCreds> c);
};

class turnManager : public std::enable_shared_from_this<turnManager> {
 public:
  turnManager(App& a, Context ctx) : a(a), ctx(std::move(ctx)) {}

  // Starts a refresher for the slot's key unless one runs.
  void ensure(const Config& slot);
  // Stops and forgets the refreshers of every key not in keep.
  void prune(const std::set<turnKey>& keep);
  // The entry of a key, if there is one.
  std::shared_ptr<turnEntry> lookup(const turnKey& k);

  // One request; the credentials and their lifetime.
  Error fetch(const Context& ctx, const std::string& sigURL, const std::string& baseID,
              turnCreds* out, Duration* lifetime);

  App& a;
  const Context ctx;

 private:
  void refreshLoop(const Context& ctx, const std::string& sigURL, const std::string& baseID,
                   const std::shared_ptr<turnEntry>& e);

  std::mutex mu;  // guards entries
  std::map<turnKey, std::shared_ptr<turnEntry>> entries;
};

// The key of a slot: its signaling URL and its base wire id.
turnKey turnKeyFor(const Config& slot);

// Automatic TURN is on unless switched off, static TURN servers are
// configured, or there is no token.
bool turnAutoEnabled(const App& a);
// Makes the manager and starts a refresher for every slot (when enabled).
void startTurnAuto(App& a, const Context& runCtx, const Configs& slots);
// Drops the manager; the refreshers end with the run's context.
void stopTurnAuto(App& a);

// The slot's current fetched credentials if they have not expired.
std::optional<turnCreds> turnCredsFor(App& a, const Config& slot);

// Session task: at the expiry of the credentials the session was built
// with, closes it with errTURNExpired if its selected pair is relayed.
void watchTurnExpiry(session& s);

}  // namespace quillon
