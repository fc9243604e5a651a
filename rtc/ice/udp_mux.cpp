#include "rtc/ice/udp_mux.h"

#include <sys/socket.h>

#include <array>
#include <asio/ip/v6_only.hpp>
#include <cerrno>

#include "net/send_batch.h"
#include "rtc/ice/loop.h"
#include "rtc/stun/message.h"

namespace quillon::rtc::ice {

namespace {
// Datagrams taken per system call, and calls per wake-up before the loop
// turns to its other sockets and timers.
constexpr size_t kBatch = 32;
constexpr int kBatchesPerWake = 8;
// Room for the largest UDP payload (65507 bytes over IPv4, 65527 over
// IPv6): no datagram is ever cut short, whatever size a peer sends.
constexpr size_t kSlot = 65536;
constexpr int kReceiveBuffer = 4 << 20;
}  // namespace

struct UdpMux::Socket {
  explicit Socket(asio::io_context& io) : sock(io) {}

  // Takes up to kBatch waiting datagrams without blocking: their count, or
  // -1 with errno set.
  int receiveBatch() {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {slot(i), kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = from[i].data();
      msgs[i].msg_hdr.msg_namelen = socklen_t(from[i].capacity());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(sock.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; i++) from[i].resize(msgs[i].msg_hdr.msg_namelen);
    return n;
  }
  uint8_t* slot(size_t i) { return buf.get() + i * kSlot; }

  asio::ip::udp::socket sock;
  Endpoint local;
  // Left uninitialised: a page is committed only once the kernel writes a
  // datagram into it, so small packets cost about a page per slot.
  std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot);
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  std::array<Endpoint, kBatch> from;
};

class UdpMux::MuxLink final : public Link {
 public:
  MuxLink(std::weak_ptr<UdpMux> mux, size_t idx, std::shared_ptr<Socket> s,
          std::weak_ptr<LinkSink> sink)
      : mux_(std::move(mux)), idx_(idx), sock_(std::move(s)), sink_(std::move(sink)) {}
  Protocol protocol() const override { return Protocol::udp; }
  Endpoint localEndpoint() const override { return sock_->local; }
  void sendTo(const Endpoint& to, Bytes data) override {
    // STUN traffic names the agent a remote address belongs to, so that the
    // answers come back to it.
    if (stun::looksLikeStun(data)) {
      auto mux = mux_.lock();
      auto sink = sink_.lock();
      if (mux && sink) mux->remember(idx_, to, sink);
    }
    // A plain sendto on the descriptor, safe beside the receive on the loop,
    // or a place in the batch of this thread.
    int fd = sock_->sock.native_handle();
    if (net::SendBatch::add(fd, to.data(), socklen_t(to.size()), data)) return;
    ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to.data(), socklen_t(to.size()));
  }

 private:
  std::weak_ptr<UdpMux> mux_;
  size_t idx_;
  std::shared_ptr<Socket> sock_;
  std::weak_ptr<LinkSink> sink_;
};

namespace {
std::error_code bindSocket(asio::ip::udp::socket& sock, const Endpoint& ep) {
  std::error_code ec;
  if (sock.is_open()) sock.close(ec);
  sock.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock.bind(ep, ec);
  return ec;
}
}  // namespace

Error UdpMux::open(uint16_t port, const AddressPolicy& policy, std::shared_ptr<UdpMux>& out) {
  auto mux = std::shared_ptr<UdpMux>(new UdpMux());
  // Port 0: the first socket picks a port and the others take the same one
  // where it is free.
  uint16_t shared = port;
  for (const auto& addr : policy.addresses(true)) {
    auto s = std::make_shared<Socket>(eventLoop());
    Endpoint ep(addr, shared);
    std::error_code ec = bindSocket(s->sock, ep);
    if (ec && port == 0 && shared != 0) {
      ep.port(0);
      ec = bindSocket(s->sock, ep);
    }
    if (ec) {
      for (auto& opened : mux->sockets_) opened->sock.close(ec);
      return errorf("listen udp {} port {}: {}", addr.to_string(), ep.port(), ec.message());
    }
    // Room for a full send window arriving at once; the system's limit
    // (net.core.rmem_max) may keep it smaller.
    s->sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    s->local = s->sock.local_endpoint(ec);
    if (shared == 0) shared = s->local.port();
    mux->sockets_.push_back(std::move(s));
  }
  if (mux->sockets_.empty()) return errorf("no local address usable for ICE over UDP");
  for (size_t i = 0; i < mux->sockets_.size(); i++) {
    asio::post(eventLoop(), [mux, i] { mux->receive(i); });
  }
  out = std::move(mux);
  return {};
}

UdpMux::~UdpMux() = default;

std::vector<Endpoint> UdpMux::localEndpoints() const {
  std::vector<Endpoint> out;
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
}

void UdpMux::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    byUfrag_.clear();
    byRemote_.clear();
    links_.clear();
  }
  asio::post(eventLoop(), [self = shared_from_this()] {
    for (auto& s : self->sockets_) {
      std::error_code ec;
      s->sock.close(ec);
    }
  });
}

std::vector<std::shared_ptr<Link>> UdpMux::attach(const std::string& ufrag,
                                                  const std::shared_ptr<LinkSink>& sink) {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  byUfrag_[ufrag] = sink;
  auto& links = links_[sink.get()];
  if (links.empty()) {
    for (size_t i = 0; i < sockets_.size(); i++)
      links.push_back(std::make_shared<MuxLink>(weak_from_this(), i, sockets_[i], sink));
  }
  return links;
}

void UdpMux::detach(const LinkSink* sink) {
  std::lock_guard lk(mu_);
  std::erase_if(byUfrag_, [&](const auto& kv) {
    auto s = kv.second.lock();
    return !s || s.get() == sink;
  });
  std::erase_if(byRemote_, [&](const auto& kv) {
    auto s = kv.second.lock();
    return !s || s.get() == sink;
  });
  links_.erase(sink);
}

void UdpMux::remember(size_t idx, const Endpoint& to, const std::shared_ptr<LinkSink>& sink) {
  std::lock_guard lk(mu_);
  auto& slot = byRemote_[{idx, to}];
  if (slot.lock() != sink) slot = sink;
}

void UdpMux::receive(size_t idx) {
  auto s = sockets_[idx];
  s->sock.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), idx, s](std::error_code ec) {
                       if (ec == asio::error::operation_aborted || !s->sock.is_open()) return;
                       if (!ec) self->drain(idx);
                       self->receive(idx);
                     });
}

void UdpMux::drain(size_t idx) {
  Socket& s = *sockets_[idx];
  net::SendBatch batch;  // the answers to a burst go out together
  for (int b = 0; b < kBatchesPerWake && s.sock.is_open(); b++) {
    int n = s.receiveBatch();
    if (n < 0) {
      // Another error (a pending socket error, an interrupted call) is
      // reported once; the datagrams behind it remain to be read.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    for (int i = 0; i < n; i++) route(idx, s.from[i], Bytes(s.slot(i), s.msgs[i].msg_len));
    if (size_t(n) < kBatch) return;
  }
  // Datagrams may be left: the next wait finds the socket readable at once.
}

void UdpMux::route(size_t idx, const Endpoint& from, Bytes data) {
  std::shared_ptr<LinkSink> sink;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    // A Binding request names its agent by ufrag; that wins over an older
    // mapping of the address (a peer that reconnects from the same port).
    std::string ufrag = bindingRequestUfrag(data);
    if (!ufrag.empty()) {
      auto it = byUfrag_.find(ufrag);
      if (it != byUfrag_.end()) sink = it->second.lock();
      if (sink) byRemote_[{idx, from}] = sink;
    }
    if (!sink) {
      auto it = byRemote_.find({idx, from});
      if (it != byRemote_.end()) sink = it->second.lock();
    }
    if (!sink) return;
    auto lit = links_.find(sink.get());
    if (lit == links_.end() || idx >= lit->second.size()) return;
    link = lit->second[idx];
  }
  sink->onPacket(link, from, data);
}

}  // namespace quillon::rtc::ice
