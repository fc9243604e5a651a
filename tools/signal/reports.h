// The latest statistics report of every reporting id.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace quillon::sigserver {

class Reports {
 public:
  explicit Reports(size_t maxIDs) : maxIDs_(maxIDs) {}

  // Keeps body (a JSON text) as the latest report of id. When maxIDs ids are
  // kept already, the one that reported least recently makes room.
  void store(const std::string& id, std::string body);
  // {"<id>": {"received_at": "...", "report": {...}}, ...}
  std::string allJSON();
  // {"received_at": "...", "report": {...}} of one id.
  std::optional<std::string> oneJSON(const std::string& id);

 private:
  struct Entry {
    std::string body;
    WallTime at;
  };
  size_t maxIDs_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> byID_;
};

}  // namespace quillon::sigserver
