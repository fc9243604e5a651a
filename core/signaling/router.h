// The signal router of a slot: hands every signal of the slot's peer to the
// right session, keeps the answerer's pending offer, and carries out the
// server's revocations.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "core/app/config.h"
#include "core/signaling/signal.h"

namespace quillon {

class App;
class session;

// An offer that no session has taken yet, with the candidates that came for it.
struct pendingOffer {
  Signal sig;
  std::vector<ICECandidateInit> cands;
  std::set<std::string> candSet;
};

class router {
 public:
  explicit router(Config& slot) : c(slot) {}

  void attach(std::shared_ptr<session> s);
  // Forgets s only if it is the current session.
  void detach(const session* s);
  void setCtx(const Context& ctx);
  Context runCtx();
  // Answerer: waits for an offer and makes the current session for it.
  Error acceptOffer(const Context& ctx, std::shared_ptr<session>* s,
                    std::shared_ptr<pendingOffer>* offer);

  void dispatch(const Signal& sig);
  void onOffer(const Signal& sig);
  void onAnswer(const Signal& sig);
  void onCandidates(const Signal& sig);
  void onReset(const Signal& sig);
  void revokeIfMatches(const std::string& peer);

  std::shared_ptr<session> current();
  std::shared_ptr<pendingOffer> pendingNow();

  Config& c;

 private:
  std::mutex mu;  // guards cur, pending and ctx
  std::shared_ptr<session> cur;
  std::shared_ptr<pendingOffer> pending;
  Chan<std::monostate> notify{1};
  std::optional<Context> ctx;
};

void addRouter(App& a, const std::shared_ptr<router>& r);
void removeRouter(App& a, const std::shared_ptr<router>& r);
// Offers the revocation of `peer` to r first, then to every other router.
void revokePeer(App& a, router& r, const std::string& peer);

}  // namespace quillon
