/*
 * Runs an OpenSSL DTLS 1.2 session over a lower PacketTransport. Incoming datagrams are written
 * into a memory BIO, and handshake or SSL_read steps run under mu_. Whatever OpenSSL writes goes
 * through a custom BIO into outbox_, and each step records what it produced in an Outcome.
 * finish() then takes outbox_ and, with the lock released, sends those datagrams below, reports
 * any state change and passes decrypted records up; recycle() keeps their buffers for reuse.
 * Packets that arrive before start() wait in early_, and a generation-checked timer drives
 * handshake retransmission.
 */
#include "rtc/dtls/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/timer.h"

namespace quillon::rtc {

// Set by verifyPeer on a rejected certificate and reported by handshakeLocked in place of
// OpenSSL's error text.
const Error errFingerprintMismatch =
    newError("dtls: peer certificate does not match the fingerprint in its description");

namespace {

// At most this many packets are kept before start(); further ones in that window are dropped.
constexpr size_t kMaxEarlyPackets = 16;
// At most this many buffers are kept for reuse; any beyond the cap are freed.
constexpr size_t kSpareBuffers = 64;
// One fixed MTU in bytes, used for handshake fragmentation and returned to MTU queries; OpenSSL is
// told not to query its own.
constexpr long kMtu = 1200;

const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reports the oldest queued OpenSSL error and clears the queue, so a later failure does not report
// this one.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The write side of every SSL object: each BIO_write is one datagram, kept in
// the transport's outbox until its lock is released.
BIO_METHOD* outMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon-dtls-out");
    return bm;
  }();
  return m;
}

}  // namespace

const char* toString(DtlsState s) {
  switch (s) {
    case DtlsState::New:
      return "new";
    case DtlsState::Connecting:
      return "connecting";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Failed:
      return "failed";
    case DtlsState::Closed:
      return "closed";
  }
  return "unknown";
}

// What one locked step produced, acted on after the lock is released.
struct DtlsTransport::Outcome {
  // Datagrams to send through lower_.
  std::vector<std::vector<uint8_t>> out;
  // Decrypted records to deliver upward, one per entry.
  std::vector<std::vector<uint8_t>> up;
  // The state to report, set only when this step changed it.
  std::optional<DtlsState> changed;
  Error err;
  // A copy of onState_ taken under the lock, so the callback can run without holding it.
  StateCallback cb;
};

std::shared_ptr<DtlsTransport> DtlsTransport::create(PacketTransport& lower,
                                                     std::shared_ptr<Certificate> cert) {
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(lower, std::move(cert)));
  std::weak_ptr<DtlsTransport> weak = t;
  // The receiver holds only a weak reference, so the lower transport does not keep this one alive,
  // and packets arriving after its destruction are dropped.
  lower.setReceiver([weak](Bytes p) {
    if (auto self = weak.lock()) self->onPacket(p);
  });
  return t;
}

DtlsTransport::DtlsTransport(PacketTransport& lower, std::shared_ptr<Certificate> cert)
    : lower_(lower), cert_(std::move(cert)) {
  static const bool methodReady = [] {
    BIO_meth_set_write(outMethod(), &DtlsTransport::bioWrite);
    BIO_meth_set_ctrl(outMethod(), &DtlsTransport::bioCtrl);
    return true;
  }();
  (void)methodReady;

  ctx_ = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, cert_->x509());
  SSL_CTX_use_PrivateKey(ctx_, cert_->key());
  SSL_CTX_set_cipher_list(ctx_, kCiphers);
  // A peer certificate is required, and verifyPeer replaces chain verification: the peer is
  // self-signed, so only the fingerprint check decides.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, &DtlsTransport::verifyPeer, this);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  // With -1 as the EOF result, an empty input BIO reads as a retry, so SSL_read and the handshake
  // report WANT_READ instead of end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO* out = BIO_new(outMethod());
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_, in_, out);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
}

DtlsTransport::~DtlsTransport() {
  {
    std::lock_guard lk(mu_);
    if (timerId_) quillon::detail::cancelTimer(timerId_);
  }
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// OpenSSL calls this from inside SSL calls made under mu_, so it uses outbox_ and spare_ without
// locking. Returning len reports the whole datagram as written.
int DtlsTransport::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);  // one memcpy, not a loop
  std::vector<uint8_t> p = self->takeBufferLocked();
  p.assign(bytes, bytes + len);
  self->outbox_.push_back(std::move(p));
  return len;
}

std::vector<uint8_t> DtlsTransport::takeBufferLocked() {
  if (spare_.empty()) return {};
  std::vector<uint8_t> p = std::move(spare_.back());
  spare_.pop_back();
  return p;
}

// Keeps the buffers (and the lists' room) of a finished step for the next.
void DtlsTransport::recycle(Outcome& o) {
  if (o.out.empty() && o.up.empty()) return;
  std::lock_guard lk(mu_);
  for (auto* list : {&o.out, &o.up}) {
    for (auto& p : *list) {
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(p));
    }
    list->clear();
  }
  if (outbox_.empty() && outbox_.capacity() < o.out.capacity()) outbox_.swap(o.out);
  if (upList_.capacity() < o.up.capacity()) upList_.swap(o.up);
}

// A flush succeeds at once because each write is already a whole datagram. An MTU query gets kMtu,
// and every other control returns 0.
long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    default:
      return 0;
  }
}

// Runs inside SSL_do_handshake, under mu_. The peer's leaf certificate is hashed with the
// algorithm from the remote description and compared with the expected value upper-cased, so
// "ab:cd" matches "AB:CD". An unknown algorithm also counts as a mismatch. Returning 0 fails the
// handshake, and error_ tells handshakeLocked why.
int DtlsTransport::verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  X509* peer = X509_STORE_CTX_get0_cert(store);
  std::string got;
  if (!peer || certificateFingerprint(peer, self->remote_.algorithm, &got)) {
    self->error_ = errFingerprintMismatch;
    return 0;
  }
  if (got != upper(self->remote_.value)) {
    self->error_ = errFingerprintMismatch;
    return 0;
  }
  return 1;
}

void DtlsTransport::start(DtlsRole role, Fingerprint remote, StateCallback onState) {
  Outcome o;
  {
    std::lock_guard lk(mu_);
    // Only the first call counts; later calls do nothing.
    if (state_ != DtlsState::New) return;
    role_ = role;
    remote_ = std::move(remote);
    onState_ = std::move(onState);
    state_ = DtlsState::Connecting;
    o.changed = state_;
    if (role == DtlsRole::Client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    handshakeLocked(o);
    // Packets kept before start() are replayed only now that the role is set. The loop stops once
    // one of them fails or closes the session.
    for (auto& p : early_) {
      if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) break;
      BIO_write(in_, p.data(), static_cast<int>(p.size()));
      processLocked(o);
    }
    early_.clear();
  }
  finish(o);
}

void DtlsTransport::onPacket(Bytes p) {
  // Only DTLS records (first byte 20..63) belong here.
  if (p.empty() || p[0] < 20 || p[0] > 63) return;
  Outcome o;
  {
    std::lock_guard lk(mu_);
    if (state_ == DtlsState::New) {
      if (early_.size() < kMaxEarlyPackets) early_.emplace_back(p.begin(), p.end());
      return;
    }
    if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return;
    // o.up takes the capacity of the spare list, and recycle() hands it back.
    o.up.swap(upList_);
    BIO_write(in_, p.data(), static_cast<int>(p.size()));
    processLocked(o);
  }
  finish(o);
}

// After any handshake step, the loop drains every record the datagram carried, one record per
// SSL_read. WANT_READ ends the loop once the input is used up. close_notify closes the session,
// and any other error fails the transport, which also ends the loop.
void DtlsTransport::processLocked(Outcome& o) {
  if (state_ == DtlsState::Connecting) handshakeLocked(o);
  while (state_ == DtlsState::Connected) {
    uint8_t buf[kMaxRecord];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      std::vector<uint8_t> record = takeBufferLocked();
      record.assign(buf, buf + n);
      o.up.push_back(std::move(record));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::Closed;
      o.changed = state_;
      break;
    }
    failLocked(o, errorf("dtls: read failed: {}", sslErrorText()));
  }
  // A BIO_write of a datagram that did not parse leaves bytes behind; drop them.
  BIO_reset(in_);
}

void DtlsTransport::handshakeLocked(Outcome& o) {
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    state_ = DtlsState::Connected;
    o.changed = state_;
    if (timerId_) quillon::detail::cancelTimer(timerId_);
    timerId_ = 0;
    return;
  }
  int e = SSL_get_error(ssl_, r);
  // The handshake is waiting for the peer, so the retransmission timer is re-armed for the flight
  // just sent.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    armTimerLocked();
    return;
  }
  // error_ is already set when verifyPeer rejected the certificate, and that reason wins over
  // OpenSSL's text.
  failLocked(o, error_ ? error_ : errorf("dtls: handshake failed: {}", sslErrorText()));
}

void DtlsTransport::failLocked(Outcome& o, Error why) {
  state_ = DtlsState::Failed;
  error_ = why;
  o.changed = state_;
  o.err = why;
  if (timerId_) quillon::detail::cancelTimer(timerId_);
  timerId_ = 0;
}

void DtlsTransport::armTimerLocked() {
  timeval tv{};
  if (!DTLSv1_get_timeout(ssl_, &tv)) return;
  if (timerId_) quillon::detail::cancelTimer(timerId_);
  // The generation lets onTimer ignore a callback that fires after this timer was replaced or
  // cancelled.
  uint64_t gen = ++timerGeneration_;
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  // The timer fires 1 ms past OpenSSL's deadline, so its own timer has surely expired when
  // DTLSv1_handle_timeout runs; a 1 s timeout fires after 1.001 s.
  auto at = SteadyClock::now() + std::chrono::seconds(tv.tv_sec) +
            std::chrono::microseconds(tv.tv_usec) + 1ms;
  timerId_ = quillon::detail::scheduleTimer(at, [weak, gen] {
    if (auto self = weak.lock()) self->onTimer(gen);
  });
}

void DtlsTransport::onTimer(uint64_t generation) {
  Outcome o;
  {
    std::lock_guard lk(mu_);
    if (generation != timerGeneration_ || state_ != DtlsState::Connecting) return;
    timerId_ = 0;
    // handle_timeout resends the last flight; a negative result fails the transport.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      failLocked(o, errorf("dtls: handshake timed out"));
    } else {
      armTimerLocked();
    }
  }
  finish(o);
}

// Order matters: datagrams go out first, then the state callback runs, then records are delivered.
// A listener therefore sees Connected before the first data of the same step.
void DtlsTransport::finish(Outcome& o) {
  {
    std::lock_guard lk(mu_);
    o.out.swap(outbox_);
    if (o.changed) o.cb = onState_;
  }
  for (auto& p : o.out) lower_.send(p);
  if (o.changed && o.cb) o.cb(*o.changed, o.err);
  for (auto& p : o.up) deliver(p);
  recycle(o);
}

bool DtlsTransport::send(Bytes data) {
  // Oversized data is refused before taking the lock and without changing state.
  if (data.size() > kMaxRecord) return false;
  Outcome o;
  {
    std::lock_guard lk(mu_);
    if (state_ != DtlsState::Connected) return false;
    // SSL_write puts one record into outbox_ through bioWrite, and finish() sends it.
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      failLocked(o, errorf("dtls: write failed: {}", sslErrorText()));
    }
  }
  finish(o);
  return !o.err;
}

void DtlsTransport::close() {
  Outcome o;
  {
    std::lock_guard lk(mu_);
    if (state_ == DtlsState::Closed || state_ == DtlsState::Failed) return;
    // close_notify goes out only from Connected; from New or Connecting the transport just closes.
    if (state_ == DtlsState::Connected) SSL_shutdown(ssl_);
    if (timerId_) quillon::detail::cancelTimer(timerId_);
    timerId_ = 0;
    state_ = DtlsState::Closed;
    o.changed = state_;
  }
  finish(o);
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

DtlsRole DtlsTransport::role() const {
  std::lock_guard lk(mu_);
  return role_;
}

Error DtlsTransport::error() const {
  std::lock_guard lk(mu_);
  return error_;
}

}  // namespace quillon::rtc
