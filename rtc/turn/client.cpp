/*
 * Runs a TURN allocation over one Connection. allocate connects and sends ALLOCATE, send relays
 * data to peers through permissions and channels it sets up on demand, and close releases the
 * allocation. Every request goes through request(), which stores it by transaction id in txns_.
 * onFrame matches responses there, and a 100 ms timer (arm, tick) resends on connections without a
 * stream, fails overdue requests and renews what is due. State is guarded by mu_; handlers are
 * gathered into Events under the lock and run after it is released, and callbacks hold weak
 * pointers to the client that create puts in a shared_ptr.
 */
#include "rtc/turn/client.h"

#include <asio/post.hpp>

namespace quillon::rtc::turn {
namespace {

// The timer period, the first retransmission interval (doubled up to 4 s by tick), each request's
// deadline, and the shorter deadline for the release sent by close.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kRto = std::chrono::milliseconds(500);
constexpr auto kTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// The IP protocol number of UDP, placed in the top byte of REQUESTED-TRANSPORT regardless of
// config_.transport, which only selects how the server is reached.
constexpr uint32_t kUdp = 17;

Error responseError(const stun::Message& m) {
  int code = 0;
  std::string reason;
  // A 401 reaching here means the signed retry was refused or could not be made, hence the hint
  // about credentials.
  if (m.getErrorCode(code, reason)) return errorf("error response without an error code");
  if (code == 401) return errorf("401 {}: check the TURN user name and credential", reason);
  return errorf("{} {}", code, reason);
}

}  // namespace

std::shared_ptr<Client> Client::create(asio::io_context& io, ClientConfig config) {
  return std::shared_ptr<Client>(new Client(io, std::move(config)));
}

Client::Client(asio::io_context& io, ClientConfig config)
    : io_(io),
      config_(std::move(config)),
      conn_(Connection::create(io, config_.transport, config_.serverName)),
      timer_(io),
      nextChannel_(kMinChannel) {}

Client::~Client() {
  conn_->close();
}

std::string Client::serverText() const {
  return fmt::format("TURN server {} ({})", endpointText(config_.server),
                     toString(config_.transport));
}

void Client::onData(DataHandler h) {
  std::lock_guard lk(mu_);
  onData_ = std::move(h);
}

void Client::onLost(std::function<void(Error)> h) {
  std::lock_guard lk(mu_);
  onLost_ = std::move(h);
}

std::optional<Allocation> Client::allocation() const {
  std::lock_guard lk(mu_);
  return allocation_;
}

int Client::refreshes() const {
  std::lock_guard lk(mu_);
  return refreshes_;
}

Duration Client::refreshInterval() const {
  // A minute before expiry, or half way for short lifetimes.
  Duration l = allocation_->lifetime;
  // A 600 s lifetime gives 540 s and an 80 s one gives 40 s. Reads allocation_, so mu_ must be
  // held and an allocation present.
  return l - std::min<Duration>(std::chrono::seconds(60), l / 2);
}

// done runs once: with the allocation, or with an error if connecting, ALLOCATE or the connection
// fails first. It does not run if close() comes before.
void Client::allocate(AllocateHandler done) {
  {
    std::lock_guard lk(mu_);
    allocateDone_ = std::move(done);
  }
  std::weak_ptr<Client> weak = shared_from_this();
  auto onFrame = [weak](Bytes frame) {
    if (auto self = weak.lock()) self->onFrame(frame);
  };
  auto onEnd = [weak](Error err) {
    auto self = weak.lock();
    if (!self) return;
    Events events;
    {
      std::lock_guard lk(self->mu_);
      self->lose(err, events);
    }
    for (auto& e : events) e();
  };
  conn_->connect(config_.server, onFrame, onEnd, [weak](Error err) {
    auto self = weak.lock();
    if (!self) return;
    Events events;
    {
      std::lock_guard lk(self->mu_);
      // close() during connecting has already dropped done, so nothing is reported.
      if (self->closed_) return;
      if (err) {
        self->onAllocated(err, nullptr, events);
      } else {
        auto req = stun::Message::make(stun::Method::allocate, stun::Class::request);
        req.addU32(stun::attr::requestedTransport, kUdp << 24);
        if (self->config_.lifetime > Duration::zero())
          req.addU32(
              stun::attr::lifetime,
              uint32_t(std::chrono::duration_cast<std::chrono::seconds>(self->config_.lifetime)
                           .count()));
        std::weak_ptr<Client> w = self;
        self->request(
            std::move(req),
            [w](Error err, const stun::Message* m) {
              auto self = w.lock();
              if (!self) return;
              Events events;
              {
                std::lock_guard lk(self->mu_);
                self->onAllocated(err, m, events);
              }
              for (auto& e : events) e();
            },
            kTimeout);
        // The timer starts only once connected; tick keeps it going while the client is open or a
        // request is outstanding.
        self->arm();
      }
    }
    for (auto& e : events) e();
  });
}

// The caller holds mu_, and m is read only when err is empty. A missing LIFETIME counts as 600 s;
// XOR-MAPPED-ADDRESS is optional, so its error is ignored.
void Client::onAllocated(Error err, const stun::Message* m, Events& events) {
  Allocation a;
  if (!err) {
    uint32_t seconds = m->getU32(stun::attr::lifetime).value_or(600);
    a.lifetime = std::chrono::seconds(seconds);
    if (m->getXorAddress(stun::attr::xorRelayedAddress, a.relayed))
      err = errorf("the answer has no relayed address");
    else if (seconds == 0)
      err = errorf("the answer has a lifetime of 0");
    m->getXorAddress(stun::attr::xorMappedAddress, a.mapped);
  }
  auto done = std::move(allocateDone_);
  allocateDone_ = nullptr;
  // Any failure closes the client for good, and the handler gets the error with an empty
  // Allocation.
  if (err) {
    Error e = errorf("{}: allocation failed: {}", serverText(), err);
    if (done) events.push_back([done, e] { done(e, Allocation{}); });
    closed_ = true;
    conn_->close();
    return;
  }
  allocation_ = a;
  refreshAt_ = SteadyClock::now() + refreshInterval();
  if (done) events.push_back([done, a] { done({}, a); });
}

// The caller holds mu_. The request is sent at once and stored under its transaction id for
// onResponse and tick; done later runs as an event outside the lock.
void Client::request(stun::Message m, std::function<void(Error, const stun::Message*)> done,
                     Duration timeout) {
  Txn t;
  t.req = std::move(m);
  t.done = std::move(done);
  t.rto = kRto;
  t.deadline = SteadyClock::now() + timeout;
  transmit(t);
  auto id = t.req.transactionId;
  txns_[id] = std::move(t);
}

// Credentials are added once a realm is known, and the message is signed whenever key_ is set.
// FINGERPRINT is always added, and the bytes are kept so tick resends exactly the same message.
void Client::transmit(Txn& t) {
  stun::Message m = t.req;
  if (!realm_.empty()) {
    m.addString(stun::attr::username, config_.username);
    m.addString(stun::attr::realm, realm_);
    m.addString(stun::attr::nonce, nonce_);
  }
  t.wire = m.encode(key_, true);
  t.next = SteadyClock::now() + t.rto;
  conn_->send(t.wire);
}

void Client::onFrame(Bytes frame) {
  Events events;
  Endpoint peer;
  Bytes data;
  DataHandler deliver;
  {
    std::lock_guard lk(mu_);
    // After close, frames are still read while the release request awaits its answer, and ignored
    // afterwards.
    if (closed_ && txns_.empty()) return;
    if (auto cd = parseChannelData(frame)) {
      auto it = peers_.find(cd->channel);
      if (it == peers_.end()) return;
      peer = it->second;
      // data points into frame, which stays valid until this call returns, so delivering it after
      // the lock is released needs no copy.
      data = cd->data;
      deliver = onData_;
    } else {
      stun::Message m;
      if (!stun::looksLikeStun(frame) || stun::Message::parse(frame, m)) return;
      if (m.cls == stun::Class::indication) {
        const stun::Attribute* d = m.find(stun::attr::data);
        if (m.method != stun::Method::data || !d ||
            m.getXorAddress(stun::attr::xorPeerAddress, peer))
          return;
        if (auto h = onData_)
          events.push_back([h, peer, v = d->value] { h(peer, Bytes(v.data(), v.size())); });
      } else if (m.cls != stun::Class::request) {
        onResponse(m, events);
      }
    }
  }
  for (auto& e : events) e();
  if (deliver && !data.empty()) deliver(peer, data);
}

// The caller holds mu_. An answer whose transaction is not pending (already answered, timed out or
// replaced by a retry) is ignored.
void Client::onResponse(const stun::Message& m, Events& events) {
  auto it = txns_.find(m.transactionId);
  if (it == txns_.end()) return;
  Txn& t = it->second;
  if (m.cls == stun::Class::error) {
    int code = 0;
    std::string reason;
    m.getErrorCode(code, reason);
    auto realm = m.getString(stun::attr::realm);
    auto nonce = m.getString(stun::attr::nonce);
    // 401 to a request without credentials, or a stale nonce: once more with
    // the realm and nonce the server gave.
    bool fresh = code == 401 ? realm_.empty() || (nonce && *nonce != nonce_) : code == 438;
    if (fresh && nonce && !t.authRetried) {
      if (realm) realm_ = *realm;
      nonce_ = *nonce;
      key_ = stun::longTermKey(config_.username, realm_, config_.password);
      Txn again = std::move(t);
      txns_.erase(it);
      again.authRetried = true;
      // With a new transaction id, a late answer to the earlier request no longer matches; the
      // deadline stays that of the first send.
      again.req.transactionId = stun::Message::make(again.req.method, again.req.cls).transactionId;
      again.rto = kRto;
      transmit(again);
      auto id = again.req.transactionId;
      txns_[id] = std::move(again);
      return;
    }
    auto done = std::move(t.done);
    txns_.erase(it);
    Error err = responseError(m);
    events.push_back([done, err] { done(err, nullptr); });
    return;
  }
  // Answers to authenticated requests carry the server's proof.
  if (!key_.empty() && m.verifyIntegrity(key_)) return;
  auto done = std::move(t.done);
  txns_.erase(it);
  // The message is copied into the event, so the pointer done receives is valid only during that
  // call.
  events.push_back([done, m] { done({}, &m); });
}

// Data is dropped silently without an allocation or after close. The first send to an address asks
// for a permission and the first to an endpoint asks for a channel; until the channel is bound,
// data goes as a Send indication.
void Client::send(const Endpoint& peer, Bytes data) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard lk(mu_);
    if (!allocation_ || closed_) return;
    auto perm = permissions_.find(peer.address());
    if (perm == permissions_.end()) permit(peer.address());
    auto ch = channels_.find(peer);
    // Channel numbers are handed out in order up to kMaxChannel and are not reused; past that
    // limit, new peers stay on indications.
    if (ch == channels_.end() && nextChannel_ <= kMaxChannel) {
      ch = channels_.emplace(peer, Channel{nextChannel_++}).first;
      peers_[ch->second.number] = peer;
      bind(peer, ch->second);
    }
    if (ch != channels_.end() && ch->second.bound) {
      frame = encodeChannelData(ch->second.number, data, conn_->stream());
    } else {
      auto ind = stun::Message::make(stun::Method::send, stun::Class::indication);
      ind.addXorAddress(stun::attr::xorPeerAddress, peer);
      ind.add(stun::attr::data, data);
      frame = ind.encode();
    }
  }
  conn_->send(std::move(frame));
}

// The caller holds mu_. tick also calls this to renew a permission, and the pending flag keeps
// either path from asking twice at once.
void Client::permit(const asio::ip::address& addr) {
  Permission& p = permissions_[addr];
  p.pending = true;
  auto req = stun::Message::make(stun::Method::createPermission, stun::Class::request);
  req.addXorAddress(stun::attr::xorPeerAddress, Endpoint(addr, 0));
  std::weak_ptr<Client> weak = shared_from_this();
  request(
      std::move(req),
      [weak, addr](Error err, const stun::Message*) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        auto it = self->permissions_.find(addr);
        if (it == self->permissions_.end() || !self->allocation_) return;
        if (err) {
          self->permissions_.erase(it);  // asked again at the next send
          return;
        }
        it->second.pending = false;
        it->second.refreshAt = SteadyClock::now() + self->config_.permissionRefresh;
      },
      kTimeout);
}

// The caller holds mu_. CHANNEL-NUMBER carries the number in its top 16 bits. tick also calls this
// for renewal, and the channel stays bound while the renewal is pending.
void Client::bind(const Endpoint& peer, Channel& ch) {
  ch.pending = true;
  auto req = stun::Message::make(stun::Method::channelBind, stun::Class::request);
  req.addU32(stun::attr::channelNumber, uint32_t(ch.number) << 16);
  req.addXorAddress(stun::attr::xorPeerAddress, peer);
  std::weak_ptr<Client> weak = shared_from_this();
  request(
      std::move(req),
      [weak, peer](Error err, const stun::Message*) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        auto it = self->channels_.find(peer);
        if (it == self->channels_.end() || !self->allocation_) return;
        Channel& c = it->second;
        c.pending = false;
        // A failed binding leaves the peer on indications; a failed
        // renewal is tried again at the next refresh time.
        c.refreshAt = SteadyClock::now() + self->config_.channelRefresh;
        if (!err) c.bound = true;
      },
      kTimeout);
}

// The caller holds mu_ with an allocation present. refreshing_ keeps tick from sending another
// refresh until this one is answered.
void Client::refresh() {
  refreshing_ = true;
  auto req = stun::Message::make(stun::Method::refresh, stun::Class::request);
  // The lifetime asked for, or else the one granted: without the attribute
  // a server may fall back to its default, longer than its own limit.
  Duration want = config_.lifetime > Duration::zero() ? config_.lifetime : allocation_->lifetime;
  req.addU32(stun::attr::lifetime,
             uint32_t(std::chrono::duration_cast<std::chrono::seconds>(want).count()));
  std::weak_ptr<Client> weak = shared_from_this();
  request(
      std::move(req),
      [weak](Error err, const stun::Message* m) {
        auto self = weak.lock();
        if (!self) return;
        Events events;
        {
          std::lock_guard lk(self->mu_);
          self->refreshing_ = false;
          if (!self->allocation_ || self->closed_) return;
          if (err) {
            self->lose(errorf("refresh failed: {}", err), events);
          } else {
            self->refreshes_++;
            uint32_t seconds = m->getU32(stun::attr::lifetime).value_or(600);
            // A missing LIFETIME counts as 600 s and 0 counts as 1 s, so the next refresh time
            // comes from a positive lifetime.
            self->allocation_->lifetime = std::chrono::seconds(std::max<uint32_t>(seconds, 1));
            self->refreshAt_ = SteadyClock::now() + self->refreshInterval();
          }
        }
        for (auto& e : events) e();
      },
      kTimeout);
}

// The caller holds mu_. This runs at most once: while ALLOCATE is pending the error goes to the
// allocate handler; otherwise the allocation is dropped and onLost is told.
void Client::lose(Error err, Events& events) {
  if (closed_) return;
  closed_ = true;
  conn_->close();
  if (allocateDone_) {
    onAllocated(err, nullptr, events);
    return;
  }
  allocation_.reset();
  Error lost = errorf("{}: allocation lost: {}", serverText(), err);
  if (auto h = onLost_) events.push_back([h, lost] { h(lost); });
}

// Repeated calls do nothing. Pending requests and the allocate handler are dropped without
// running. With an allocation, a REFRESH with lifetime 0 releases it on the server before the
// connection closes.
void Client::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  allocateDone_ = nullptr;
  txns_.clear();
  if (!allocation_) {
    conn_->close();
    return;
  }
  allocation_.reset();
  auto req = stun::Message::make(stun::Method::refresh, stun::Class::request);
  req.addU32(stun::attr::lifetime, 0);
  // The request keeps the client until it is answered or given up on.
  request(
      std::move(req),
      [self = shared_from_this()](Error, const stun::Message*) { self->conn_->close(); },
      kCloseTimeout);
}

// The timer holds only a weak pointer, so a pending wait does not keep the client alive, and a
// cancelled wait ends the cycle.
void Client::arm() {
  timer_.expires_after(kTick);
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->tick();
  });
}

void Client::tick() {
  Events events;
  bool again;
  {
    std::lock_guard lk(mu_);
    auto now = SteadyClock::now();
    for (auto it = txns_.begin(); it != txns_.end();) {
      Txn& t = it->second;
      if (now >= t.deadline) {
        auto done = std::move(t.done);
        it = txns_.erase(it);
        Error err = errorf("no answer within {}s", kTimeout.count());
        events.push_back([done, err] { done(err, nullptr); });
        continue;
      }
      // Resent only on connections without a stream. With the 500 ms start and the 4 s cap, a
      // request goes out at 0 and again near 0.5, 1.5, 3.5 and 7.5 s, and fails at 10 s.
      if (!conn_->stream() && now >= t.next) {
        t.rto = std::min<Duration>(t.rto * 2, std::chrono::seconds(4));
        conn_->send(t.wire);
        t.next = now + t.rto;
      }
      ++it;
    }
    if (allocation_ && !closed_) {
      // Renewals happen only while allocated and open, and only for entries that are not already
      // pending and whose time has come.
      if (!refreshing_ && now >= refreshAt_) refresh();
      for (auto& [addr, p] : permissions_)
        if (!p.pending && now >= p.refreshAt) permit(addr);
      for (auto& [peer, c] : channels_)
        if (!c.pending && now >= c.refreshAt) bind(peer, c);
    }
    // After close, the timer runs only until the release request is answered or gives up.
    again = !closed_ || !txns_.empty();
  }
  for (auto& e : events) e();
  if (again) arm();
}

}  // namespace quillon::rtc::turn
