#include "rtc/sctp/usrsctp_stack.h"

#include <usrsctp.h>

#include <map>
#include <mutex>

#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/sctp_transport.h"

namespace quillon::rtc::usrsctp_stack {
namespace {

// Stands between usrsctp's threads and one transport: a call holds mu, and
// detach clears t under it.
struct Gate {
  std::mutex mu;
  SctpTransport* t = nullptr;
};

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Gate>> byId;
  uintptr_t next = 1;
  std::mutex cwndMu;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives usrsctp's own threads at exit
  return *r;
}

std::shared_ptr<Gate> gateOf(uintptr_t id) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.byId.find(id);
  return it == r.byId.end() ? nullptr : it->second;
}

// usrsctp leaves the CRC32c to us (offloaded): it is computed once here on
// the way out, and not checked on the way in, where DTLS has already
// authenticated every byte of the packet.
int output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  if (length < sizeof(sctp_common_header)) return 0;
  auto* header = static_cast<sctp_common_header*>(buffer);
  header->crc32c = 0;
  header->crc32c = sctpChecksum(buffer, length);
  if (auto g = gateOf(reinterpret_cast<uintptr_t>(addr))) {
    std::lock_guard lk(g->mu);
    if (g->t) g->t->output(Bytes(static_cast<const uint8_t*>(buffer), length));
  }
  return 0;
}

void startOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, &output, nullptr);
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    usrsctp_sysctl_set_sctp_blackhole(2);
    // Streams for 512 channels in each direction are announced up front.
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
  });
}

}  // namespace

uintptr_t attach(SctpTransport* t) {
  startOnce();
  Registry& r = registry();
  uintptr_t id;
  {
    std::lock_guard lk(r.mu);
    id = r.next++;
    auto g = std::make_shared<Gate>();
    g->t = t;
    r.byId[id] = g;
  }
  usrsctp_register_address(reinterpret_cast<void*>(id));
  return id;
}

void detach(uintptr_t id) {
  usrsctp_deregister_address(reinterpret_cast<void*>(id));
  std::shared_ptr<Gate> g;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.byId.find(id);
    if (it == r.byId.end()) return;
    g = it->second;
    r.byId.erase(it);
  }
  std::lock_guard lk(g->mu);
  g->t = nullptr;
}

void upcall(struct socket* sock, void* arg, int) {
  if (auto g = gateOf(reinterpret_cast<uintptr_t>(arg))) {
    std::lock_guard lk(g->mu);
    if (g->t) g->t->onEvents(usrsctp_get_events(sock));
  }
}

void withInitialCwnd(uint32_t packets, const std::function<void()>& fn) {
  Registry& r = registry();
  std::lock_guard lk(r.cwndMu);
  usrsctp_sysctl_set_sctp_initial_cwnd(packets);
  fn();
}

}  // namespace quillon::rtc::usrsctp_stack
