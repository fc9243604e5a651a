/*
 * Holds the last valid control-plane document read from one file and hands it to plain readers and
 * long pollers. refresh builds a stamp from the file's modification time, size and inode and reads
 * and parses the file only when the stamp differs from the last one. A newly loaded document that
 * equals the current one in version and text wakes nobody; any other valid one replaces it and
 * wakes every waitChange caller, as does close.
 */
#include "tools/signal/agent_state.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quillon::sigserver {

AgentState::AgentState(std::string path, Logger log)
    : path_(std::move(path)), log_(std::move(log)) {}

Error AgentState::load(AgentDoc* out) {
  std::ifstream f(path_, std::ios::binary);
  if (!f) return errorf("open {}: {}", path_, std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  // Parsing without exceptions; invalid JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errorf("{}: not a JSON object", path_);
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer()) {
    return errorf("{}: \"version\" is missing or not an integer", path_);
  }
  out->version = v->get<int64_t>();
  // The raw file text is kept, not a re-serialized form.
  out->body = ss.str();
  return {};
}

void AgentState::refresh() {
  struct stat st {};
  std::string stamp;
  // When stat fails the stamp stays empty; since seen_ starts as "unseen", the first refresh
  // always tries a load.
  if (::stat(path_.c_str(), &st) == 0) {
    stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
            std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
  }
  {
    std::lock_guard lk(mu_);
    if (stamp == seen_) return;
    // The stamp is recorded before loading, so a file that fails to load is not retried until it
    // changes again.
    seen_ = stamp;
  }
  AgentDoc doc;
  if (Error e = load(&doc)) {
    log_(fmt::format("agent state: {} (keeping the previous document)", e));
    return;
  }
  std::lock_guard lk(mu_);
  if (doc_ && doc_->version == doc.version && doc_->body == doc.body) return;
  doc_ = std::move(doc);
  log_(fmt::format("agent state: version {} loaded from {}", doc_->version, path_));
  changed_.notify_all();
}

std::optional<AgentDoc> AgentState::current() {
  std::lock_guard lk(mu_);
  return doc_;
}

std::optional<AgentDoc> AgentState::waitChange(int64_t since, Duration timeout) {
  std::unique_lock lk(mu_);
  changed_.wait_until(lk, deadlineAfter(timeout),
                      [&] { return closed_ || (doc_ && doc_->version != since); });
  return doc_;
}

void AgentState::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace quillon::sigserver
