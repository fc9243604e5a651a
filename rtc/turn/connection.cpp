/*
 * Implements the Connection interface for UDP and for TCP or TLS streams, and Connection::create
 * picks one. Each connect posts its work to the io loop, which then runs a receive chain that
 * hands every datagram or stream frame to onFrame and stops after reporting a failure through
 * onEnd. send may run on any thread. UDP writes straight to the descriptor under a mutex. The
 * streams queue frames under a mutex and keep a single async write chain on the loop, which starts
 * only after the handshake. close marks the connection as closing, and the socket is then closed
 * on the loop.
 */
#include "rtc/turn/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <deque>
#include <mutex>

namespace quillon::rtc::turn {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Frames queued beyond this are dropped, as a congested UDP path would.
constexpr size_t kMaxQueuedBytes = 4 << 20;
// ChannelData with the largest length field, 65535, pads to 65536 bytes, so 4 + 65536 is the
// biggest ChannelData frame streamFrameLength can report.
constexpr size_t kMaxFrame = 4 + 65536;

// Each datagram is one frame. The socket is connected to the server, so sends need no address.
class UdpConnection final : public Connection, public std::enable_shared_from_this<UdpConnection> {
 public:
  explicit UdpConnection(asio::io_context& io) : io_(io), sock_(io) {}

  void connect(const Endpoint& server, FrameHandler onFrame, EndHandler onEnd,
               std::function<void(Error)> done) override {
    // The socket is opened and connected on the loop, and the handlers are stored before receive
    // starts, so the first datagram already finds onFrame set.
    asio::post(io_, [self = shared_from_this(), server, onFrame = std::move(onFrame),
                     onEnd = std::move(onEnd), done = std::move(done)]() mutable {
      std::error_code ec;
      self->sock_.open(server.protocol(), ec);
      if (!ec) self->sock_.connect(server, ec);
      if (ec) return done(errorf("udp {}: {}", server.address().to_string(), ec.message()));
      // A failure here is not checked: local_ keeps whatever the call returned and connect still
      // succeeds.
      self->local_ = self->sock_.local_endpoint(ec);
      self->onFrame_ = std::move(onFrame);
      self->onEnd_ = std::move(onEnd);
      self->receive();
      done({});
    });
  }

  void send(std::vector<uint8_t> frame) override {
    // A plain send on the descriptor: safe beside the receive on the loop.
    std::lock_guard lk(mu_);
    // closed_ is checked under mu_, so once close returns no further send reaches the descriptor.
    // MSG_DONTWAIT makes a full socket buffer drop the datagram instead of blocking, and the
    // result of ::send is ignored.
    if (!closed_ && sock_.is_open())
      ::send(sock_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT);
  }

  Endpoint localEndpoint() const override { return local_; }
  bool stream() const override { return false; }

  // closed_ makes this idempotent and stops sends at once. Closing the socket on the loop aborts
  // the pending receive with operation_aborted, which receive ignores, so close never triggers
  // onEnd.
  void close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(io_, [self = shared_from_this()] {
      std::error_code ec;
      self->sock_.close(ec);
    });
  }

 private:
  void receive() {
    // onFrame gets a view into buf_, which the next receive overwrites, so onFrame must copy
    // anything it keeps.
    sock_.async_receive(asio::buffer(buf_),
                        [self = shared_from_this()](std::error_code ec, size_t n) {
                          if (ec == asio::error::operation_aborted) return;
                          // Connection refused (an ICMP port unreachable)
                          // too: nothing serves there.
                          if (ec) {
                            // The chain is not re-armed after an error, so onEnd fires at most
                            // once here.
                            if (self->onEnd_) self->onEnd_(errorf("udp receive: {}", ec.message()));
                            return;
                          }
                          self->onFrame_(Bytes(self->buf_.data(), n));
                          self->receive();
                        });
  }

  asio::io_context& io_;
  asio::ip::udp::socket sock_;
  Endpoint local_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  FrameHandler onFrame_;
  EndHandler onEnd_;
  std::mutex mu_;
  bool closed_ = false;
};

Endpoint toEndpoint(const tcp::endpoint& e) {
  return Endpoint(e.address(), e.port());
}

// Yields the TCP socket under either stream type, so connect, socket options and close work the
// same way for TCP and TLS.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(TlsStream& s) {
  return s.next_layer();
}

// Plain TCP has no handshake, so the callback runs at once with no error.
template <class H>
void handshake(tcp::socket&, const std::string&, H done) {
  done(std::error_code());
}

// Certificate checks: the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR point elsewhere) and the server's name or address.
template <class H>
void handshake(TlsStream& s, const std::string& name, H done) {
  SSL* ssl = s.native_handle();
  std::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (ec) {
    // A name is sent as SNI and checked against the certificate's names. An IP literal takes the
    // other branch and is checked against the certificate's IP addresses.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.to_string().c_str());
  }
  // create sets verify_peer, so a failed trust or name check makes the handshake itself fail.
  s.async_handshake(asio::ssl::stream_base::client, std::move(done));
}

// One class serves both TCP and TLS: S is the stream, and lowest() reaches its TCP socket.
template <class S>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<S>> {
 public:
  StreamConnection(asio::io_context& io, std::string name, std::unique_ptr<S> s,
                   std::shared_ptr<asio::ssl::context> tls)
      : io_(io), name_(std::move(name)), tls_(std::move(tls)), stream_(std::move(s)) {}

  void connect(const Endpoint& server, FrameHandler onFrame, EndHandler onEnd,
               std::function<void(Error)> done) override {
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    auto self = this->shared_from_this();
    asio::post(io_, [self, server, done = std::move(done)]() mutable {
      tcp::endpoint to(server.address(), server.port());
      // TLS also needs the TCP connect first, so the connect always goes to the lowest socket.
      lowest(*self->stream_).async_connect(to, [self, to, done](std::error_code ec) mutable {
        if (ec)
          return done(
              errorf("{} {}: {}", self->kind(), endpointText(toEndpoint(to)), ec.message()));
        std::error_code ignored;
        auto& sock = lowest(*self->stream_);
        // Turns off Nagle so small STUN frames go out at once. Failures here are ignored.
        sock.set_option(tcp::no_delay(true), ignored);
        self->local_ = toEndpoint(sock.local_endpoint(ignored));
        handshake(*self->stream_, self->name_, [self, to, done](std::error_code ec) {
          if (ec)
            return done(
                errorf("{} {}: {}", self->kind(), endpointText(toEndpoint(to)), ec.message()));
          {
            // Nothing writes before this point, so the writer starts here.
            std::lock_guard lk(self->mu_);
            self->connected_ = true;
            self->writing_ = true;
          }
          // Frames queued before the handshake wait in queue_, and this writeNext sends them.
          self->read();
          self->writeNext();
          done({});
        });
      });
    });
  }

  void send(std::vector<uint8_t> frame) override {
    {
      std::lock_guard lk(mu_);
      // Drops the frame while closing, or when it would push the queue past 4 MiB (4194304 bytes).
      // For example, with 4194000 bytes queued, a 500-byte frame is dropped.
      if (closing_ || queuedBytes_ + frame.size() > kMaxQueuedBytes) return;
      queuedBytes_ += frame.size();
      queue_.push_back(std::move(frame));
      // Only one caller finds writing_ false and posts writeNext, so at most one async_write is
      // ever in flight.
      if (writing_ || !connected_) return;
      writing_ = true;
    }
    asio::post(io_, [self = this->shared_from_this()] { self->writeNext(); });
  }

  Endpoint localEndpoint() const override { return local_; }
  bool stream() const override { return true; }

  void close() override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
      // Before the connection is up, writing_ is false, so shut is posted at once and queued
      // frames are never written.
      if (writing_ && connected_) return;  // writeNext closes once the queue is out
    }
    asio::post(io_, [self = this->shared_from_this()] { self->shut(); });
  }

 private:
  const char* kind() const { return tls_ ? "tls" : "tcp"; }

  void read() {
    // Keeps at least 4096 free bytes at the tail. The first read grows an empty buffer to max(0, 0
    // + 65536) = 65536 bytes.
    if (in_.size() - have_ < 4096) in_.resize(std::max(in_.size() * 2, have_ + 65536));
    stream_->async_read_some(
        asio::buffer(in_.data() + have_, in_.size() - have_),
        [self = this->shared_from_this()](std::error_code ec, size_t n) {
          // Errors include operation_aborted after shut, and ended stays silent for that case.
          if (ec)
            return self->ended(ec == asio::error::eof ? "closed by the server" : ec.message());
          self->have_ += n;
          size_t used = 0;
          // Cuts every whole frame out of the buffer. A length of 0 means the header is
          // incomplete, and a length past rest means the body is. Each frame is a view into in_
          // that is valid only during the onFrame call.
          for (;;) {
            Bytes rest(self->in_.data() + used, self->have_ - used);
            auto len = streamFrameLength(rest);
            if (!len || *len > kMaxFrame)
              return self->ended("the server sent bytes that are neither STUN nor ChannelData");
            if (*len == 0 || *len > rest.size()) break;
            self->onFrame_(rest.first(*len));
            used += *len;
          }
          // Moves the partial frame to the front: with have_ 100 and used 80, 20 bytes move to
          // offset 0 and have_ becomes 20.
          std::copy(self->in_.begin() + used, self->in_.begin() + self->have_, self->in_.begin());
          self->have_ -= used;
          self->read();
        });
  }

  void writeNext() {
    std::vector<uint8_t>* front;
    {
      std::lock_guard lk(mu_);
      // When the queue is empty and close was called, the writer posts shut itself, which is how
      // close waits for queued frames.
      if (queue_.empty() || shut_) {
        writing_ = false;
        if (closing_ && !shut_)
          asio::post(io_, [self = this->shared_from_this()] { self->shut(); });
        return;
      }
      writing_ = true;
      // The pointer stays valid while other threads push: deque push_back keeps references to
      // existing elements, and only this write's completion pops the front.
      front = &queue_.front();
    }
    asio::async_write(*stream_, asio::buffer(*front),
                      [self = this->shared_from_this()](std::error_code ec, size_t) {
                        {
                          std::lock_guard lk(self->mu_);
                          // The frame is popped even if its write failed, so queuedBytes_ stays
                          // equal to the bytes in queue_.
                          self->queuedBytes_ -= self->queue_.front().size();
                          self->queue_.pop_front();
                        }
                        if (ec) return self->ended(ec.message());
                        self->writeNext();
                      });
  }

  // shut_ makes this run once. Closing the socket aborts pending reads and writes, and their
  // handlers reach ended, which then reports nothing.
  void shut() {
    {
      std::lock_guard lk(mu_);
      if (shut_) return;
      shut_ = true;
    }
    std::error_code ec;
    lowest(*stream_).close(ec);
  }

  void ended(const std::string& why) {
    bool report;
    {
      std::lock_guard lk(mu_);
      // onEnd is reported only for an end that neither close nor an earlier end caused. Setting
      // closing_ makes later sends drop and later closes return early.
      report = !closing_ && !shut_;
      closing_ = true;
      writing_ = false;
    }
    shut();
    if (report && onEnd_) onEnd_(errorf("{} connection to the TURN server: {}", kind(), why));
  }

  asio::io_context& io_;
  const std::string name_;
  std::shared_ptr<asio::ssl::context> tls_;  // before the stream that uses it
  std::unique_ptr<S> stream_;
  Endpoint local_;
  FrameHandler onFrame_;
  EndHandler onEnd_;
  std::vector<uint8_t> in_;
  size_t have_ = 0;

  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool connected_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool shut_ = false;
};

}  // namespace

std::string endpointText(const Endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string_view toString(Transport t) {
  switch (t) {
    case Transport::udp:
      return "udp";
    case Transport::tcp:
      return "tcp";
    case Transport::tls:
      return "tls";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

std::shared_ptr<Connection> Connection::create(asio::io_context& io, Transport t,
                                               std::string serverName) {
  switch (t) {
    case Transport::udp:
      return std::make_shared<UdpConnection>(io);
    case Transport::tcp:
      return std::make_shared<StreamConnection<tcp::socket>>(
          io, std::move(serverName), std::make_unique<tcp::socket>(io), nullptr);
    case Transport::tls: {
      // Each TLS connection gets its own context, handed to the StreamConnection so it outlives
      // the stream.
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      std::error_code ec;
      // Errors from loading the default trust paths are ignored.
      ctx->set_default_verify_paths(ec);
      ctx->set_verify_mode(asio::ssl::verify_peer, ec);
      auto s = std::make_unique<TlsStream>(io, *ctx);
      return std::make_shared<StreamConnection<TlsStream>>(io, std::move(serverName), std::move(s),
                                                           std::move(ctx));
    }
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

}  // namespace quillon::rtc::turn
