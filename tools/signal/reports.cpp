/*
 * Keeps the latest report body of each id with its receive time under one mutex, dropping the
 * least recently reporting id when full, and wraps the stored bodies into JSON answers.
 */
#include "tools/signal/reports.h"

#include <fmt/format.h>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quillon::sigserver {

namespace {
// Report bodies were checked as JSON when stored, so they are embedded as they are.
std::string entryJSON(const std::string& body, WallTime at) {
  return fmt::format(R"({{"received_at":"{}","report":{}}})", formatRFC3339Nano(at), body);
}
}  // namespace

void Reports::store(const std::string& id, std::string body) {
  std::lock_guard lk(mu_);
  // Only a new id can evict, through a linear scan for the oldest time; with maxIDs 0 the
  // emptiness check still lets one entry in.
  if (!byID_.count(id) && byID_.size() >= maxIDs_ && !byID_.empty()) {
    auto oldest = std::min_element(byID_.begin(), byID_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    });
    byID_.erase(oldest);
  }
  byID_[id] = {std::move(body), WallClock::now()};
}

std::string Reports::allJSON() {
  std::lock_guard lk(mu_);
  std::string out = "{";
  for (const auto& [id, e] : byID_) {
    // A comma goes before every entry but the first.
    if (out.size() > 1) out += ",";
    // The id becomes a quoted JSON string; invalid UTF-8 is replaced instead of throwing. Entry
    // order follows the unordered map and is unspecified.
    out += fmt::format(
        "{}:{}", nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        entryJSON(e.body, e.at));
  }
  return out + "}";
}

std::optional<std::string> Reports::oneJSON(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return entryJSON(it->second.body, it->second.at);
}

}  // namespace quillon::sigserver
