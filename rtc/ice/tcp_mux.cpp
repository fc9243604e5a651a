/*
 * Accepts TCP connections on one port and hands each one to the agent whose ufrag is named in the
 * connection's first frame. listen opens a dual-stack acceptor, or an IPv4 one if that fails, and
 * posts one accept loop per acceptor onto the event loop. Each accepted link waits in pending_
 * until either sort routes its first frame through byUfrag_ (filled by attach, pruned by detach)
 * or a timer closes it after firstFrameTimeout. close clears both maps under mu_, closes the
 * waiting links, then closes the acceptors on the event loop, which ends the accept loops.
 */
#include "rtc/ice/tcp_mux.h"

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>

#include "rtc/ice/loop.h"

namespace quillon::rtc::ice {

Error TcpMux::listen(uint16_t port, std::shared_ptr<TcpMux>& out, Duration firstFrameTimeout) {
  auto mux = std::shared_ptr<TcpMux>(new TcpMux());
  mux->firstFrameTimeout_ = firstFrameTimeout;
  using tcp = asio::ip::tcp;
  std::error_code ec;
  // A dual-stack socket serves both families; without IPv6, one for IPv4.
  auto a6 = std::make_shared<tcp::acceptor>(eventLoop());
  a6->open(tcp::v6(), ec);
  if (!ec) a6->set_option(asio::ip::v6_only(false), ec);
  if (!ec) a6->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a6->bind(tcp::endpoint(tcp::v6(), port), ec);
  if (!ec) a6->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    // With v6_only off the one socket also accepts IPv4 peers as mapped addresses, so serves
    // answers true for both families.
    mux->v4_ = mux->v6_ = true;
    mux->acceptors_.push_back(a6);
  } else {
    auto a4 = std::make_shared<tcp::acceptor>(eventLoop());
    ec.clear();
    a4->open(tcp::v4(), ec);
    if (!ec) a4->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a4->bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) a4->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorf("listen tcp :{}: {}", port, ec.message());
    mux->v4_ = true;
    mux->acceptors_.push_back(a4);
  }
  // With port 0 this reads back the port the system picked, so port() reports the real number
  // rather than 0.
  mux->port_ = mux->acceptors_[0]->local_endpoint(ec).port();
  for (size_t i = 0; i < mux->acceptors_.size(); i++)
    asio::post(eventLoop(), [mux, i] { mux->accept(i); });
  out = std::move(mux);
  return {};
}

TcpMux::~TcpMux() = default;

bool TcpMux::serves(const asio::ip::address& a) const {
  return a.is_v4() ? v4_ : v6_;
}

void TcpMux::close() {
  std::set<std::shared_ptr<TcpLink>> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    byUfrag_.clear();
    pending.swap(pending_);
  }
  for (auto& l : pending) l->close();
  asio::post(eventLoop(), [self = shared_from_this()] {
    for (auto& a : self->acceptors_) {
      std::error_code ec;
      a->close(ec);
    }
  });
}

void TcpMux::attach(const std::string& ufrag, const std::shared_ptr<LinkSink>& sink) {
  std::lock_guard lk(mu_);
  if (!closed_) byUfrag_[ufrag] = sink;
}

void TcpMux::detach(const LinkSink* sink) {
  std::lock_guard lk(mu_);
  std::erase_if(byUfrag_, [&](const auto& kv) {
    auto s = kv.second.lock();
    return !s || s.get() == sink;
  });
}

void TcpMux::accept(size_t idx) {
  auto acc = acceptors_[idx];
  acc->async_accept(
      [self = shared_from_this(), idx, acc](std::error_code ec, asio::ip::tcp::socket sock) {
        // close aborts the pending accept or closes the acceptor; either way the loop ends here
        // instead of rearming.
        if (ec == asio::error::operation_aborted || !acc->is_open()) return;
        if (!ec) {
          auto link = std::make_shared<TcpLink>(std::move(sock));
          {
            std::lock_guard lk(self->mu_);
            // A connection accepted after close is neither tracked nor started, and the loop stops
            // without rearming.
            if (self->closed_) return;
            self->pending_.insert(link);
          }
          // Frame handler and timer hold only a weak pointer, so a destroyed mux does nothing when
          // they fire.
          std::weak_ptr<TcpMux> weak = self;
          link->setFrameHandler([weak](const std::shared_ptr<TcpLink>& l, Bytes frame) {
            if (auto m = weak.lock()) m->sort(l, frame);
          });
          link->start();
          auto timer = std::make_shared<asio::steady_timer>(eventLoop(), self->firstFrameTimeout_);
          // The timer fires whatever happens; if sort already took the link out of pending_, erase
          // returns 0 and the link stays open.
          timer->async_wait([weak, link, timer](std::error_code) {
            auto m = weak.lock();
            if (!m) return;
            bool unsorted;
            {
              std::lock_guard lk(m->mu_);
              unsorted = m->pending_.erase(link) > 0;
            }
            if (unsorted) link->close();
          });
        }
        // Rearms after every completion, other accept errors included, so one failed accept does
        // not stop listening.
        self->accept(idx);
      });
}

void TcpMux::sort(const std::shared_ptr<TcpLink>& link, Bytes frame) {
  std::string ufrag = bindingRequestUfrag(frame);
  std::shared_ptr<LinkSink> sink;
  {
    std::lock_guard lk(mu_);
    // A link no longer pending was already sorted or timed out, so this frame is dropped.
    if (!pending_.count(link)) return;
    auto it = byUfrag_.find(ufrag);
    if (!ufrag.empty() && it != byUfrag_.end()) sink = it->second.lock();
    // Anything but a Binding request for a known agent ends the connection.
    pending_.erase(link);
  }
  if (!sink) {
    link->close();
    return;
  }
  // Later frames go to the agent through the sink; this first frame is delivered directly below.
  link->setFrameHandler(nullptr);
  link->setSink(sink);
  sink->onPacket(link, link->remoteEndpoint(), frame);
}

}  // namespace quillon::rtc::ice
