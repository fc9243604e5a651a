/*
 * Fetches TURN credentials from the signaling server and keeps them current for sessions.
 * turnManager holds one turnEntry per turnKey. ensure adds an entry and spawns its refreshLoop,
 * which calls fetch, decodes the JSON answer and stores the result in the entry under its
 * shared_mutex. turnCredsFor reads an entry for a new session, starting its refresher if needed.
 * watchTurnExpiry closes a relayed session once those credentials lapse. Refreshers run under
 * contexts derived from the run's context and are stopped by prune or when that context ends.
 */
#include "core/session/turn_credentials.h"

#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "core/app/app.h"
#include "core/session/session.h"
#include "core/signaling/errors.h"
#include "core/signaling/exchange.h"

namespace quillon {

const Error errNoTurnEndpoint = newError("signaling server has no /turn-credentials endpoint");

namespace {

constexpr Duration kFetchTimeout = 10s;
constexpr size_t kMaxBody = 65536;
constexpr Duration kDefaultLifetime = 300s;
constexpr Duration kAbsentRetry = 1h;
constexpr Duration kRejectedRetry = 300s;

const Error errIncomplete =
    newError("incomplete /turn-credentials response (username, credential and urls are required)");

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The answer's fields; key names in any letter case, other keys ignored.
Error decodeCreds(const std::string& body, turnCreds* out, int64_t* ttl) {
  // Parsing without exceptions: bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return errorf("bad /turn-credentials response: {}",
                  newError(j.is_discarded() ? "invalid JSON" : "not a JSON object"));
  *ttl = 0;
  for (auto& [key, v] : j.items()) {
    // Keys match in any case, so "Username" and "USERNAME" both fill username.
    std::string k = lower(key);
    auto bad = [&] {
      return errorf("bad /turn-credentials response: {}",
                    newError("\"" + key + "\" has the wrong type"));
    };
    if (k == "username" || k == "credential") {
      // A null value counts as empty, which the completeness check below then rejects.
      if (!v.is_string() && !v.is_null()) return bad();
      (k == "username" ? out->username : out->credential) =
          v.is_string() ? v.get<std::string>() : "";
    } else if (k == "ttl") {
      if (!v.is_number_integer() && !v.is_null()) return bad();
      *ttl = v.is_null() ? 0 : v.get<int64_t>();
    } else if (k == "urls") {
      if (!v.is_array() && !v.is_null()) return bad();
      out->urls.clear();
      for (auto& u : v.is_null() ? nlohmann::json::array() : v) {
        // A single non-string entry fails the whole answer.
        if (!u.is_string()) return bad();
        out->urls.push_back(u.get<std::string>());
      }
    }
  }
  if (out->username.empty() || out->credential.empty() || out->urls.empty()) return errIncomplete;
  return {};
}

}  // namespace

std::shared_ptr<const turnCreds> turnEntry::get() {
  std::shared_lock lk(mu);
  return creds;
}

void turnEntry::set(std::shared_ptr<const turnCreds> c) {
  std::unique_lock lk(mu);
  creds = std::move(c);
}

turnKey turnKeyFor(const Config& slot) {
  return {slot.SigBaseURL, baseWireID(slot.ClientID)};
}

void turnManager::ensure(const Config& slot) {
  if (slot.SigBaseURL.empty()) return;
  turnKey key = turnKeyFor(slot);
  // Built before taking the lock, so only the map check and the insert happen under it.
  auto e = std::make_shared<turnEntry>();
  Context entryCtx = Context::background();
  {
    std::lock_guard lk(mu);
    if (entries.count(key)) return;
    // Derived from the manager's context, so ending the run's context also stops this refresher.
    // prune uses the stored cancel to stop it alone.
    auto wc = withCancel(ctx);
    e->cancel = wc.cancel;
    entryCtx = wc.ctx;
    entries[key] = e;
  }
  // The refresher outlives the App's reference to the manager until the
  // run's context ends.
  spawn(a.wg, [self = shared_from_this(), entryCtx, key, e] {
    self->refreshLoop(entryCtx, key.sigURL, key.baseID, e);
  });
}

void turnManager::prune(const std::set<turnKey>& keep) {
  std::lock_guard lk(mu);
  for (auto it = entries.begin(); it != entries.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    // Cancelling ends the refresher. Credentials that turnCredsFor already returned are copies and
    // stay with their sessions.
    it->second->cancel();
    it = entries.erase(it);
  }
}

std::shared_ptr<turnEntry> turnManager::lookup(const turnKey& k) {
  std::lock_guard lk(mu);
  auto it = entries.find(k);
  return it == entries.end() ? nullptr : it->second;
}

Error turnManager::fetch(const Context& parent, const std::string& sigURL,
                         const std::string& baseID, turnCreds* out, Duration* lifetime) {
  auto wc = withTimeout(parent, kFetchTimeout);
  http::Request req;
  Error err = newSignalingRequest(
      a, wc.ctx, "GET", sigURL + "/turn-credentials?id=" + http::queryEscape(baseID), "", &req);
  http::Response resp;
  if (!err) {
    req.maxBody = kMaxBody;
    err = signalingClient(a)->send(req, &resp);
  }
  // Released as soon as the answer is in, before the status check and decoding.
  wc.cancel();
  if (err) return err;
  if (resp.status == 404) return errNoTurnEndpoint;
  if (resp.status != 200) return statusError(resp);
  turnCreds c;
  int64_t ttl = 0;
  if (Error derr = decodeCreds(resp.body, &c, &ttl)) return derr;
  // Example: ttl 3600 gives a lifetime of one hour. A ttl that is 0, negative or absent gives 300
  // s.
  Duration l = ttl > 0 ? Duration(std::chrono::seconds(ttl)) : kDefaultLifetime;
  c.expires = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(l);
  *out = std::move(c);
  *lifetime = l;
  return {};
}

void turnManager::refreshLoop(const Context& ctx, const std::string& sigURL,
                              const std::string& baseID, const std::shared_ptr<turnEntry>& e) {
  // Zero, so the first fetch happens at once.
  Duration delay{};
  Backoff backoff(10s, 300s);
  // These flags limit each kind of trouble to one message until a success clears failed and
  // rejected. absent is not cleared, so the 404 debug line appears only on this loop's first 404.
  bool first = true, failed = false, rejected = false, absent = false;
  for (;;) {
    if (!sleepCtx(ctx, delay)) return;
    turnCreds c;
    Duration l{};
    Error err = fetch(ctx, sigURL, baseID, &c, &l);
    // A fetch cut short by the ending context is neither logged nor stored.
    if (ctx.isDone()) return;
    if (is(err, errNoTurnEndpoint)) {
      if (!absent)
        a.debug("{} has no /turn-credentials endpoint (old server): TURN auto-fetch is off for {}",
                sigURL, baseID);
      // After a 404 the entry holds no credentials, so turnCredsFor returns none until a later
      // hourly try succeeds.
      e->set(nullptr);
      delay = kAbsentRetry;
      absent = true;
    } else if (is(err, errTokenRejected)) {
      if (!rejected) a.logErr("TURN credentials for {} from {}: {}", baseID, sigURL, err.message());
      // Credentials already held stay in place, and turnCredsFor stops handing them out at their
      // expiry.
      delay = kRejectedRetry;
      rejected = true;
    } else if (err) {
      if (!failed)
        a.warn("fetching TURN credentials for {} from {} failed: {} (retrying)", baseID, sigURL,
               err.message());
      // A refused token is handled above. Here the backoff's proposal is used, raised to the
      // server's Retry-After when that is longer.
      delay = signalingRetryDelay(err, backoff.next());
      failed = true;
    } else {
      size_t n = c.urls.size();
      e->set(std::make_shared<const turnCreds>(std::move(c)));
      std::string valid = formatDuration(roundDuration(l, 1s));
      if (first || failed || rejected)
        a.log("TURN credentials for {} fetched from {} (valid {}, {} URLs)", baseID, sigURL, valid,
              n);
      else
        a.debug("TURN credentials for {} refreshed (valid {})", baseID, valid);
      backoff.reset();
      // r is uniform in [0, 1), drawn from 53 random bits, the precision of a double.
      double r = double(randInt63n(int64_t(1) << 53)) / double(int64_t(1) << 53);
      // The next refresh comes at 76% to 84% of the lifetime: with 300 s that is 228 s to 252 s.
      // The 1 s floor below keeps a 1 s ttl from spinning.
      delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
          double(l.count()) * 0.8 * (0.95 + 0.1 * r)));
      delay = std::max<Duration>(delay, 1s);
      first = failed = rejected = false;
    }
  }
}

bool turnAutoEnabled(const App& a) {
  return !a.DisableTurnAuto && a.TurnURLs.empty() && !a.Token.empty();
}

void startTurnAuto(App& a, const Context& runCtx, const Configs& slots) {
  if (!turnAutoEnabled(a)) return;
  auto m = std::make_shared<turnManager>(a, runCtx);
  {
    std::lock_guard lk(a.turnMu);
    a.turn = m;
  }
  for (const auto& slot : slots) m->ensure(*slot);
}

void stopTurnAuto(App& a) {
  std::lock_guard lk(a.turnMu);
  a.turn.reset();
}

std::optional<turnCreds> turnCredsFor(App& a, const Config& slot) {
  std::shared_ptr<turnManager> m;
  {
    std::lock_guard lk(a.turnMu);
    // Only the pointer is copied under turnMu, so ensure, which may spawn a refresher, runs
    // outside the lock.
    m = a.turn;
  }
  if (!m) return std::nullopt;
  // A slot not seen at start gets its refresher here. This first call still returns none, because
  // nothing has been fetched yet.
  m->ensure(slot);
  auto e = m->lookup(turnKeyFor(slot));
  if (!e) return std::nullopt;
  auto c = e->get();
  // Expired credentials are withheld, even though the entry keeps them through failed refreshes.
  if (!c || WallClock::now() >= c->expires) return std::nullopt;
  return *c;
}

void watchTurnExpiry(session& s) {
  Duration left = std::chrono::duration_cast<Duration>(s.turnExpiry - WallClock::now());
  // Credentials that have already expired give a zero wait and an immediate check. A session that
  // ends first returns here.
  if (!sleepCtx(s.ctx, std::max<Duration>(left, Duration::zero()))) return;
  bool relayed;
  {
    std::lock_guard lk(s.pairMu);
    relayed = s.pair.localType == "relay";
  }
  // The check happens once: a session that is not relayed at expiry keeps running and is not
  // watched again.
  if (!relayed) return;
  s.app->log("{} relayed through TURN with expired credentials, reconnecting with fresh ones",
             s.name());
  s.close(errTURNExpired);
}

}  // namespace quillon
