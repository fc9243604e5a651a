/*
 * Implements the App's log filtering and level prefixes, and the building and merging of
 * connection slots. buildConfigs expands one pair side into numbered slots, SetConfig merges them
 * into configs under mu, and configsSnapshot and runContext copy shared state out under that same
 * lock.
 */
#include "core/app/app.h"

#include "http/server.h"

namespace quillon {

const char* buildVersion() {
  return QUILLON_VERSION;
}

App::App() = default;

App::~App() {
  Stop();
}

bool App::enabled(LogLevel level) const {
  // An unset level acts as Info; a message passes when its level's numeric value does not exceed
  // the effective level's.
  LogLevel effective = logLevel == LogLevel::Unset ? LogLevel::Info : logLevel;
  return static_cast<int>(level) <= static_cast<int>(effective);
}

void App::emit(LogLevel level, std::string msg) {
  switch (level) {
    case LogLevel::Error:
      msg.insert(0, "[ERROR] ");
      break;
    case LogLevel::Warn:
      msg.insert(0, "[WARN] ");
      break;
    case LogLevel::Debug:
      msg.insert(0, "[DEBUG] ");
      break;
    // Info and any other level go out without a prefix.
    default:
      break;
  }
  // Without a callback the line is dropped.
  if (coreCallback) coreCallback->Log(msg);
}

Configs App::buildConfigs(const std::string& mode, const std::string& clientID,
                          const std::string& peerID, const std::string& target,
                          const std::string& listen, const std::string& sigURL, int count,
                          const std::string& offerSender) {
  Configs out;
  // Slots are numbered from 1: count 3 with client id node gives node_t01, node_t02 and node_t03,
  // and a count of zero or less gives no slots.
  for (int i = 1; i <= count; i++) {
    auto c = std::make_shared<Config>();
    c->app = this;
    c->ClientID = slotID(clientID, i);
    c->PeerID = slotID(peerID, i);
    c->channelName = channelName(mode, c->ClientID, c->PeerID);
    c->SigBaseURL = sigURL;
    c->Mode = mode;
    c->OfferSender = offerSender;
    c->TargetTCPAddr = target;
    c->ListenTCPAddr = listen;
    out.push_back(std::move(c));
  }
  return out;
}

void App::SetConfig(const std::string& mode, const std::string& clientID, const std::string& peerID,
                    const std::string& target, const std::string& listen, const std::string& sigURL,
                    int count, const std::string& offerSender) {
  std::lock_guard lk(mu);
  for (auto& slot :
       buildConfigs(mode, clientID, peerID, target, listen, sigURL, count, offerSender)) {
    // A slot is identified by its mode and suffixed ids. Adding a pair again replaces its slots in
    // place, keeping their order, while a larger count appends the extra slots.
    auto same = std::find_if(configs.begin(), configs.end(), [&](const auto& c) {
      return c->Mode == mode && c->ClientID == slot->ClientID && c->PeerID == slot->PeerID;
    });
    if (same != configs.end()) {
      *same = std::move(slot);
    } else {
      configs.push_back(std::move(slot));
    }
  }
}

Configs App::configsSnapshot() {
  std::lock_guard lk(mu);
  return configs;
}

Context App::runContext() {
  std::lock_guard lk(mu);
  return ctx;
}

}  // namespace quillon
