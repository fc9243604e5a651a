/*
 * Loads pair descriptions from a JSON file into the App. The whole file is read and parsed without
 * exceptions, and the top level must be an array whose elements are objects or null. readEntry
 * copies the known string keys of each object into an Entry. Every entry is checked before the
 * first SetConfig call, so an error leaves the app unchanged. Only then are defaults filled in and
 * each entry registered with `count` slots.
 */
#include "cli/config_file.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "cli/console.h"

namespace quillon::cli {
namespace {

struct Entry {
  std::string mode, clientID, peerID, sigURL, offerSender, target, listen;
};

// Fills one entry from a JSON object; values must be strings (or null).
Error readEntry(const nlohmann::json& obj, size_t index, Entry* e) {
  // Keys are matched in lower case. nlohmann::json keeps object keys sorted, so with both "Mode"
  // and "mode" present the lower-case one comes later and wins.
  const std::pair<const char*, std::string*> keys[] = {
      {"mode", &e->mode},
      {"client_id", &e->clientID},
      {"peer_id", &e->peerID},
      {"sig_url", &e->sigURL},
      {"offer_sender", &e->offerSender},
      {"target_tcp_addr", &e->target},
      {"listen_tcp_addr", &e->listen},
  };
  for (const auto& [k, v] : obj.items()) {
    std::string lower = toLower(k);
    for (const auto& [name, field] : keys) {
      if (lower != name) continue;
      // A null value leaves the field empty, so the default applied by loadConfigsFromFile takes
      // over.
      if (v.is_null()) break;
      if (!v.is_string()) {
        return errorf("entry {}: {} must be a string, not {}", index, quote(k), v.type_name());
      }
      *field = v.get<std::string>();
    }
  }
  return {};
}

}  // namespace

Error loadConfigsFromFile(const std::string& path, int count, App& app) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    // Falls back to EIO when errno holds no code.
    return errorf("failed to read config file {}: {}", path,
                  newError(std::strerror(errno ? errno : EIO)));
  }
  // With exceptions off, parsing yields a discarded value on any syntax error, including an empty
  // file.
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) {
    return errorf("failed to parse JSON from {}: {}", path, newError("invalid JSON"));
  }
  if (!doc.is_array()) {
    return errorf("failed to parse JSON from {}: {}", path,
                  errorf("expected an array of pair objects, not {}", doc.type_name()));
  }
  std::vector<Entry> entries;
  for (size_t i = 0; i < doc.size(); i++) {
    const auto& item = doc[i];
    if (item.is_null()) {
      stdLog(fmt::format("config file {}: entry {} is null and was skipped", path, i));
      continue;
    }
    if (!item.is_object()) {
      return errorf("failed to parse JSON from {}: {}", path,
                    errorf("entry {}: expected an object, not {}", i, item.type_name()));
    }
    Entry e;
    if (Error err = readEntry(item, i, &e)) {
      return errorf("failed to parse JSON from {}: {}", path, err);
    }
    entries.push_back(std::move(e));
  }
  for (auto& e : entries) {
    if (e.sigURL.empty()) e.sigURL = kDefaultSignalingURL;
    if (e.target.empty()) e.target = "localhost:8080";
    if (e.listen.empty()) e.listen = "localhost:27777";
    app.SetConfig(e.mode, e.clientID, e.peerID, e.target, e.listen, e.sigURL, count, e.offerSender);
  }
  return {};
}

}  // namespace quillon::cli
