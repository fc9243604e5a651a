/*
 * Runs one SCTP association in usrsctp over a lower packet transport. Packets from below pass
 * through an InputGate into usrsctp_conninput. usrsctp's upcall reaches onEvents, which leaves the
 * reading and sending either to the feeding thread or to the run thread. service reads whole
 * messages into the handler and then flushes the outgoing queue, one thread at a time for each
 * half. create comes first, then start; close or abort ends the association, and the destructor
 * aborts if neither ran. mu_ guards the queue and the state, while flushMu_ and recvMu_ keep every
 * use of the socket apart from its close.
 */
#include "rtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/send_batch.h"
#include "rtc/sctp/abort_cause.h"
#include "rtc/sctp/usrsctp_stack.h"

namespace quillon::rtc {

// feeding lets onEvents, called from inside usrsctp_conninput, know that feed will do the work
// itself. servicing lets stop, called from a handler, leave this thread out of the count it waits
// for.
thread_local SctpTransport* SctpTransport::feeding = nullptr;
thread_local SctpTransport* SctpTransport::servicing = nullptr;

namespace {

// How long close waits for the SHUTDOWN to finish before stopping anyway.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr uint16_t kStreams = 1024;

Error sysError(const char* what) {
  return errorf("sctp: {}: {}", what, std::strerror(errno));
}

template <class T>
bool setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

// Runs fn for whoever gets mu; nobody waits for it: a caller that finds mu
// taken leaves `wanted` set, and the holder runs fn again before it lets go.
template <class F>
void exclusively(std::mutex& mu, std::atomic<bool>& wanted, F fn) {
  // wanted is set before the try-lock. A holder that is just finishing fn therefore sees it on its
  // next loop check, takes the lock again and runs fn once more for the caller that gave up.
  wanted = true;
  while (wanted.load()) {
    std::unique_lock lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) return;
    wanted = false;
    fn();
  }
}

// The connection's address is the registry id rather than a pointer; usrsctp hands it back to the
// output callback, which maps it to a transport.
sockaddr_conn connAddr(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::create(PacketTransport& lower, SctpSettings settings,
                                                     Handler handler) {
  std::shared_ptr<SctpTransport> t(
      new SctpTransport(lower, std::move(settings), std::move(handler)));
  // The id is registered before the gate exists, and the receiver is set last, so no packet
  // reaches a half-built transport.
  t->id_ = usrsctp_stack::attach(t.get());
  // The receiver reaches the transport only through the input gate, so a
  // packet that arrives while the transport goes away is harmless.
  t->input_ = std::make_shared<InputGate>();
  t->input_->id = t->id_;
  t->input_->t = t.get();
  // The lambda holds the gate by shared_ptr, so the gate outlives the transport for as long as the
  // lower transport keeps the receiver.
  lower.setReceiver([gate = t->input_](Bytes p) { feed(*gate, p); });
  return t;
}

// Puts a packet into usrsctp and, when it made a message readable or freed
// room for queued ones, does that work here on the delivering thread: the
// usual path costs no hand-off to another task.
void SctpTransport::feed(InputGate& gate, Bytes p) {
  net::SendBatch batch;  // the acknowledgements and data this packet sets off
  SctpTransport* t;
  {
    std::lock_guard lk(gate.mu);
    if (!gate.open) return;
    t = gate.t;
    feeding = t;
    // Feeding under gate.mu means run cannot close input (open = false) while this packet is
    // inside usrsctp.
    usrsctp_conninput(reinterpret_cast<void*>(gate.id), p.data(), p.size(), 0);
    feeding = nullptr;
    // t is null once stop has begun; takeInlineWork says whether onEvents flagged work during this
    // conninput.
    if (!t || !t->takeInlineWork()) return;
    // busy rises before gate.mu is released, so a concurrent stop counts this thread and waits for
    // it.
    ++gate.busy;
  }
  servicing = t;
  t->service();
  servicing = nullptr;
  std::lock_guard lk(gate.mu);
  if (--gate.busy == 0) gate.idle.notify_all();
}

bool SctpTransport::takeInlineWork() {
  std::lock_guard lk(mu_);
  return std::exchange(inlineWork_, false);
}

SctpTransport::SctpTransport(PacketTransport& lower, SctpSettings settings, Handler handler)
    : lower_(lower), settings_(std::move(settings)), handler_(std::move(handler)) {}

SctpTransport::~SctpTransport() {
  // Aborts if close or abort has not already stopped the transport. When the destructor runs on
  // the run thread, stop skips the join, and the thread is detached instead.
  stop(true);
  if (runner_.joinable()) runner_.detach();
  lower_.setReceiver(nullptr);
  // After detach, usrsctp's output and upcalls for this id no longer reach the object.
  usrsctp_stack::detach(id_);
}

void SctpTransport::output(Bytes packet) {
  lower_.send(packet);
}

void SctpTransport::wake() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Notes work when there is some: data or a notification to read, or room
// for queued messages; most upcalls (every SACK) need nothing. Work found
// while feeding a packet is done by the feeding thread; the run task does
// the rest (time-outs, the stack's own threads).
void SctpTransport::onEvents(int events) {
  {
    std::lock_guard lk(mu_);
    // An error counts as readable: the next receive reports it, and readAll sets Failed.
    bool readable = events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR);
    // Room to send only matters while messages are queued.
    bool room = (events & SCTP_EVENT_WRITE) && !queue_.empty();
    if (!(readable || room)) return;
    if (feeding == this) {
      inlineWork_ = true;
      return;
    }
    // The run thread already has work pending, so it needs no second notify.
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

Error SctpTransport::configure() {
  usrsctp_set_non_blocking(sock_, 1);
  // The upcall argument is the id, so an upcall after detach finds no gate and does nothing.
  usrsctp_set_upcall(sock_, &usrsctp_stack::upcall, reinterpret_cast<void*>(id_));

  int on = 1;
  // A linger of {0, 0} keeps close graceful; run switches to {1, 0} for an abortive stop, which
  // makes usrsctp_close send ABORT.
  linger noLinger{0, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // Path MTU discovery is off, and every packet is sized to kSctpMtu.
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kSctpMtu;
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  // The maximum is at least 1 ms. The minimum and initial values are 1000 ms unless the maximum is
  // lower: rtoMax 1500 gives 1000/1000/1500, and rtoMax 500 gives 500/500/500.
  rto.srto_max = static_cast<uint32_t>(std::max<int64_t>(settings_.rtoMax.count(), 1));
  rto.srto_min = std::min<uint32_t>(1000, rto.srto_max);
  rto.srto_initial = std::min<uint32_t>(1000, rto.srto_max);
  int sndbuf = static_cast<int>(settings_.sendBuffer);
  int rcvbuf = static_cast<int>(settings_.receiveBuffer);

  // The chain stops at the first failing option, so errno in sysError belongs to that call.
  bool ok = setOpt(sock_, SOL_SOCKET, SO_LINGER, noLinger) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto) &&
            setOpt(sock_, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
            setOpt(sock_, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  if (!ok) return sysError("setsockopt");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!setOpt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev)) return sysError("subscribing to events");
  }
  return {};
}

Error SctpTransport::start() {
  {
    std::lock_guard lk(mu_);
    if (state_ != SctpState::New) return errorf("sctp: already started");
    // Moving to Connecting before any socket exists makes a second start fail at once.
    state_ = SctpState::Connecting;
  }
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return sysError("socket");
  Error err = configure();
  sockaddr_conn local = connAddr(id_, settings_.localPort);
  if (!err && usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    err = sysError("bind");
  }
  if (!err) {
    // minCwnd in packets, rounded up: 48000 / 1200 gives 40, 48001 gives 41, and 0 is raised to 1.
    uint32_t packets = std::max<uint32_t>(1, (settings_.minCwnd + kSctpMtu - 1) / kSctpMtu);
    sockaddr_conn remote = connAddr(id_, settings_.remotePort);
    // The initial cwnd is a process-wide sysctl. withInitialCwnd holds a lock across setting it
    // and connecting, so another transport's start cannot change it in between.
    usrsctp_stack::withInitialCwnd(packets, [&] {
      // A non-blocking connect normally reports EINPROGRESS; the COMM_UP notification later marks
      // the association Connected.
      if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
          errno != EINPROGRESS) {
        err = sysError("connect");
      }
    });
  }
  // On any failure the socket is closed, the state becomes Failed and no run thread is started.
  if (err) {
    usrsctp_close(sock_);
    sock_ = nullptr;
    setState(SctpState::Failed, err);
    return err;
  }
  runner_ = std::thread([this] { run(); });
  return {};
}

void SctpTransport::run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Sleeps until onEvents or wake sets pending_, or stop sets stopping_; clearing pending_
      // before service lets work that arrives during it trigger another round.
      cv_.wait(lk, [&] { return pending_ || stopping_; });
      if (stopping_) break;
      pending_ = false;
    }
    service();
  }
  bool abortive;
  {
    std::lock_guard lk(mu_);
    abortive = abortive_;
  }
  {
    // usrsctp frees the socket twice when input ends the association while
    // the socket is being closed, so input stops first.
    std::lock_guard in(input_->mu);
    input_->open = false;
  }
  {
    // Holding both locks keeps any send or receive off the socket while it closes; sockClosed_
    // then turns those calls away.
    std::lock_guard fl(flushMu_);
    std::lock_guard rd(recvMu_);
    if (abortive) {
      linger l{1, 0};
      setOpt(sock_, SOL_SOCKET, SO_LINGER, l);
    }
    usrsctp_close(sock_);
    sockClosed_ = true;
  }
  // Has no effect if the association already ended as Closed or Failed.
  setState(SctpState::Closed, {});
}

// One thread reads at a time, so messages keep their order.
void SctpTransport::service() {
  // Reading goes first: a COMM_UP read here moves the state to Connected, and the flush that
  // follows then sends what was queued before the connection.
  exclusively(readMu_, readWanted_, [this] { readAll(); });
  flush();
}

ssize_t SctpTransport::receive(std::span<uint8_t> buf, sctp_rcvinfo& info, int& flags) {
  std::lock_guard lk(recvMu_);
  // After close, reading ends quietly as if nothing were left.
  if (sockClosed_) {
    errno = EWOULDBLOCK;
    return -1;
  }
  socklen_t infoLen = sizeof info;
  unsigned int infoType = 0;
  return usrsctp_recvv(sock_, buf.data(), buf.size(), nullptr, nullptr, &info, &infoLen, &infoType,
                       &flags);
}

void SctpTransport::readAll() {
  // Each thread reuses one buffer with room for the largest accepted message plus headroom; a
  // longer message arrives in pieces without MSG_EOR and is gathered in partial_.
  static thread_local std::vector<uint8_t> buf(kSctpMaxMessageSize + 4096);
  for (;;) {
    // A refused message is offered again first; while the handler keeps refusing, data stays in
    // usrsctp's receive buffer, and the window advertised to the peer shrinks.
    if (parked_) {
      if (!handler_.onMessage(*parked_)) return;
      parked_.reset();
    }
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    sctp_rcvinfo info{};
    int flags = 0;
    ssize_t n = receive(buf, info, flags);
    if (n < 0) {
      // EWOULDBLOCK or EAGAIN only means that nothing more is readable now.
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        setState(SctpState::Failed, sysError("receive"));
      }
      return;
    }
    // A read of 0 bytes means the peer has closed the association.
    if (n == 0) {
      setState(SctpState::Closed, {});
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      // Notifications can arrive in pieces too, and are gathered until MSG_EOR.
      notification_.insert(notification_.end(), buf.begin(), buf.begin() + n);
      if (flags & MSG_EOR) {
        handleNotification(notification_);
        notification_.clear();
      }
      continue;
    }
    partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
    if (!(flags & MSG_EOR)) continue;
    // The ppid arrives in network order; only ordered messages carry an ssn.
    SctpMessage m{info.rcv_sid, ntohl(info.rcv_ppid), std::move(partial_), std::nullopt};
    if (!(info.rcv_flags & SCTP_UNORDERED)) m.ssn = info.rcv_ssn;
    // Gives the moved-from buffer a defined empty state for the next message.
    partial_ = {};
    if (!handler_.onMessage(m)) {
      // Kept for the next readAll, which resume reaches through wake, the run thread and service.
      parked_ = std::move(m);
      return;
    }
  }
}

void SctpTransport::handleNotification(const std::vector<uint8_t>& raw) {
  // Shorter than a notification header.
  if (raw.size() < 8) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(raw.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const sctp_assoc_change& ac = n->sn_assoc_change;
      if (ac.sac_state == SCTP_COMM_UP) {
        setState(SctpState::Connected, {});
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_CANT_STR_ASSOC) {
        // The bytes after the fixed struct hold the ABORT chunk; describeAbortChunk is used only
        // when at least a chunk header (4 bytes) is there.
        size_t infoLen = std::min<size_t>(raw.size(), ac.sac_length) - sizeof(sctp_assoc_change);
        Error why = infoLen >= 4 ? errorf("sctp: association aborted: {}",
                                          describeAbortChunk(Bytes(ac.sac_info, infoLen)))
                                 : errorf("sctp: association lost (error {})", ac.sac_error);
        setState(SctpState::Failed, why);
      } else if (ac.sac_state == SCTP_SHUTDOWN_COMP) {
        setState(SctpState::Closed, {});
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      setState(SctpState::Closed, {});
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& ev = n->sn_strreset_event;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      // Only resets of the peer's outgoing streams are reported.
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      // The stream ids fill the rest of the event, 2 bytes each: a length of the list's offset
      // plus 6 gives 3 streams.
      size_t count = (std::min<size_t>(raw.size(), ev.strreset_length) -
                      offsetof(sctp_stream_reset_event, strreset_stream_list)) /
                     sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        if (handler_.onStreamReset) handler_.onStreamReset(ev.strreset_stream_list[i]);
      }
      break;
    }
    default:
      break;
  }
}

Error SctpTransport::send(uint16_t stream, uint32_t ppid, Bytes data, const SctpSendOptions& opt) {
  size_t limit =
      settings_.remoteMaxMessageSize ? settings_.remoteMaxMessageSize : settings_.sendBuffer / 2;
  if (data.size() > limit) {
    return errorf("sctp: message of {} bytes exceeds the peer's limit of {}", data.size(), limit);
  }
  bool waiting;
  {
    std::lock_guard lk(mu_);
    if (state_ == SctpState::Closed || state_ == SctpState::Failed || stopping_) {
      // The error stored when the association failed is returned, if there is one.
      return error_ ? error_ : errorf("sctp: transport closed");
    }
    waiting = !queue_.empty();
    queue_.push_back({stream, ppid, opt, std::vector<uint8_t>(data.begin(), data.end())});
    // These bytes count toward bufferedAmount until drain pops the message.
    buffered_[stream] += data.size();
  }
  // Messages already waiting mean usrsctp has no room (or is not connected
  // yet): what frees room, or connects, sends them and this one, and trying
  // here would only contend with that.
  if (!waiting) flush();
  return {};
}

void SctpTransport::resetStream(uint16_t stream) {
  {
    std::lock_guard lk(mu_);
    if (state_ == SctpState::Closed || state_ == SctpState::Failed || stopping_) return;
    // Queued behind the stream's messages, so the reset goes out only after they do; it carries no
    // bytes, so buffered_ is unchanged.
    queue_.push_back({stream, 0, {}, {}, true});
  }
  flush();
}

size_t SctpTransport::bufferedAmount(uint16_t stream) const {
  std::lock_guard lk(mu_);
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

void SctpTransport::resume() {
  wake();
}

void SctpTransport::flush() {
  net::SendBatch batch;  // the packets of the messages sent
  // Only one thread drains at a time; a caller that finds it busy leaves the work to that thread.
  exclusively(flushMu_, flushWanted_, [this] { drain(); });
}

void SctpTransport::drain() {
  std::vector<uint16_t> sent;
  for (;;) {
    Outgoing* m;
    {
      std::lock_guard lk(mu_);
      // Before COMM_UP, or once the socket is closed, everything stays queued.
      if (queue_.empty() || state_ != SctpState::Connected || sockClosed_) break;
      // push_back on a deque keeps references to existing elements, so m stays valid while send
      // appends under mu_.
      m = &queue_.front();  // only drain() pops, and it runs under flushMu_
    }
    // The message stays at the front until usrsctp has room.
    if (!sendOne(*m)) break;
    {
      std::lock_guard lk(mu_);
      if (!m->reset) {
        auto it = buffered_.find(m->stream);
        it->second -= m->data.size();
        if (it->second == 0) buffered_.erase(it);
      }
      // Each stream is reported once, in the order it was first sent from.
      if (std::find(sent.begin(), sent.end(), m->stream) == sent.end()) {
        sent.push_back(m->stream);
      }
      queue_.pop_front();
    }
  }
  // Called without mu_ held, so a handler may call send.
  if (handler_.onSent) {
    for (uint16_t s : sent) handler_.onSent(s);
  }
}

// False when usrsctp has no room now; the message stays queued.
bool SctpTransport::sendOne(const Outgoing& m) {
  if (m.reset) {
    // Room for the struct plus one stream id in its trailing list.
    std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = m.stream;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                           static_cast<socklen_t>(buf.size())) == 0) {
      return true;
    }
    // A reset already in progress leaves this one queued for a later flush; any other error drops
    // it.
    return errno != EALREADY && errno != EBUSY && errno != EAGAIN;
  }
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = m.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
  if (m.opt.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  // maxRetransmits wins over maxPacketLifeTime when both are set.
  if (m.opt.maxRetransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *m.opt.maxRetransmits;
  } else if (m.opt.maxPacketLifeTime) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *m.opt.maxPacketLifeTime;
  }
  ssize_t r = usrsctp_sendv(sock_, m.data.data(), m.data.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  if (r >= 0) return true;
  // A message usrsctp refuses for good (association gone) is dropped; the
  // state change reports why.
  return errno != EWOULDBLOCK && errno != EAGAIN;
}

void SctpTransport::setState(SctpState s, Error err) {
  {
    std::lock_guard lk(mu_);
    // Closed and Failed are final, and setting the current state again does nothing; so onState
    // fires only once per change.
    if (state_ == s || state_ == SctpState::Closed || state_ == SctpState::Failed) return;
    state_ = s;
    // error_ keeps the latest non-empty error.
    if (err) error_ = err;
  }
  cv_.notify_all();
  // Called outside mu_, so the handler may call back into the transport.
  if (handler_.onState) handler_.onState(s, err);
}

void SctpTransport::close() {
  {
    std::lock_guard lk(mu_);
    // Does nothing without a socket or once stopping.
    if (!sock_ || stopping_) return;
  }
  {
    std::lock_guard fl(flushMu_);
    // Under flushMu_, so the shutdown does not overlap a send or run's close of the socket.
    if (!sockClosed_) usrsctp_shutdown(sock_, SHUT_RDWR);
  }
  {
    std::unique_lock lk(mu_);
    // Waits up to kCloseWait for the SHUTDOWN to complete, or for the association to fail.
    cv_.wait_for(lk, kCloseWait,
                 [&] { return state_ == SctpState::Closed || state_ == SctpState::Failed; });
  }
  stop(false);
}

void SctpTransport::abort() {
  stop(true);
}

void SctpTransport::stop(bool abortive) {
  {
    std::lock_guard lk(mu_);
    // The first stop decides how the socket closes, so an abort followed by close stays abortive.
    if (!stopping_) abortive_ = abortive;
    stopping_ = true;
  }
  cv_.notify_all();
  // The join is skipped when a handler called in from the run thread.
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
  // No thread may still be working in the transport when it goes, except
  // this one when a handler called in here.
  std::unique_lock lk(input_->mu);
  // With t cleared, feed stops doing work after packets.
  input_->t = nullptr;
  // Waits until no feeding thread is working, counting the current thread as one when it is
  // servicing this transport.
  input_->idle.wait(lk, [&] { return input_->busy == (servicing == this ? 1 : 0); });
}

SctpState SctpTransport::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

Error SctpTransport::error() const {
  std::lock_guard lk(mu_);
  return error_;
}

}  // namespace quillon::rtc
