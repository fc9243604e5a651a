/*
 * Holds one data channel's state under mu_ and joins two sides: the SCTP host calls bind, opened,
 * receive, writable, remoteReset and transportEnded, while the user reads, writes and closes
 * through the MessageStream interface. Received messages queue in inbox_ and wake readers through
 * readCv_; writers wait on writeCv_ until the stream's SCTP buffer drops below kWriteHighWater and
 * writable() wakes them. send, resume and resetStream are called only after mu_ is released.
 */
#include "rtc/datachannel/data_channel.h"

#include <cstring>

namespace quillon::rtc {

const Error errEOF = newError("EOF");
const Error errClosedPipe = newError("io: read/write on closed pipe");
const Error errTimeout = newError("i/o timeout");
const Error errMessageLost =
    newError("message lost: the sender gave up on a message of this channel");
const Error errShortBuffer = newError("short buffer");

namespace {

// Waits on cv until woken or the deadline passes; false once it has passed.
bool waitUntilDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                       const std::optional<SteadyTime>& deadline) {
  if (!deadline) {
    cv.wait(lk);
    return true;
  }
  // A deadline already passed is reported before waiting; one that passes during the wait still
  // returns true, and the caller's loop sees it on the next call.
  if (SteadyClock::now() >= *deadline) return false;
  cv.wait_until(lk, *deadline);
  return true;
}

bool passed(const std::optional<SteadyTime>& deadline) {
  return deadline && SteadyClock::now() >= *deadline;
}

}  // namespace

DataChannel::DataChannel(std::string label, DataChannelInit init)
    : label_(std::move(label)), init_(std::move(init)) {}

std::optional<uint16_t> DataChannel::id() const {
  std::lock_guard lk(mu_);
  return id_;
}

DataChannelState DataChannel::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void DataChannel::onOpen(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Callbacks given while connecting run later from opened(); on a Closing or Closed channel fn
    // is dropped; on an open one it runs here, outside mu_.
    if (state_ == DataChannelState::Connecting) {
      onOpen_.push_back(std::move(fn));
      return;
    }
    if (state_ != DataChannelState::Open) return;
  }
  fn();
}

Error DataChannel::detach(std::shared_ptr<MessageStream>* out) {
  std::lock_guard lk(mu_);
  if (state_ == DataChannelState::Closed || localClosed_) {
    return errorf("datachannel {:?}: detach of a closed channel", label_);
  }
  *out = shared_from_this();
  return {};
}

size_t DataChannel::bufferedAmount() const {
  std::optional<uint16_t> id = this->id();
  auto sctp = transport();
  return id && sctp ? sctp->bufferedAmount(*id) : 0;
}

std::shared_ptr<SctpTransport> DataChannel::transport() const {
  std::lock_guard lk(mu_);
  return sctp_.lock();
}

SctpSendOptions DataChannel::sendOptions() const {
  SctpSendOptions o;
  o.unordered = !init_.ordered;
  o.maxRetransmits = init_.maxRetransmits;
  // A retransmit limit takes precedence: the lifetime limit is used only when maxRetransmits tests
  // false.
  if (!o.maxRetransmits) o.maxPacketLifeTime = init_.maxPacketLifeTime;
  return o;
}

void DataChannel::bind(const std::shared_ptr<SctpTransport>& sctp, uint16_t id, bool open) {
  {
    std::lock_guard lk(mu_);
    sctp_ = sctp;
    id_ = id;
  }
  if (open) opened();
}

void DataChannel::opened() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    if (state_ != DataChannelState::Connecting) return;
    state_ = DataChannelState::Open;
    fns.swap(onOpen_);
  }
  for (auto& fn : fns) fn();
}

bool DataChannel::inSequenceLocked(std::optional<uint16_t> ssn) {
  if (!ssn) return true;
  // The first ordered message is always accepted, and the uint16_t cast lets 65535 be followed by
  // 0. Example: after 7, a message with 9 returns false and 9 becomes the new last, so a later 10
  // counts as in sequence.
  bool next = !lastSsn_ || *ssn == static_cast<uint16_t>(*lastSsn_ + 1);
  lastSsn_ = ssn;
  return next;
}

void DataChannel::noteSequence(std::optional<uint16_t> ssn) {
  std::lock_guard lk(mu_);
  if (!inSequenceLocked(ssn)) lost_ = true;
}

bool DataChannel::receive(SctpMessage& m) {
  // An empty message travels as one placeholder byte under an empty-message PPID, so its data is
  // cleared below.
  bool empty = m.ppid == kPpidStringEmpty || m.ppid == kPpidBinaryEmpty;
  {
    std::lock_guard lk(mu_);
    if (localClosed_) return true;  // nobody will read it
    // Returning false leaves the message with the transport and marks paused_, so read() calls
    // resume() once the inbox drains. The check comes before adding, so one message may carry
    // inboxBytes_ past the limit.
    if (inboxBytes_ >= kReadHighWater) {
      paused_ = true;
      return false;
    }
    if (!inSequenceLocked(m.ssn)) lost_ = true;
    // After a gap nothing more is queued; the reader is woken to drain what is already queued and
    // then get errMessageLost.
    if (lost_) {
      readCv_.notify_one();
      return true;
    }
    if (empty) m.data.clear();
    inboxBytes_ += m.data.size();
    inbox_.push_back(std::move(m.data));
  }
  readCv_.notify_one();
  return true;
}

ReadResult DataChannel::read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (localClosed_) return {0, errClosedPipe};
    if (!inbox_.empty()) {
      std::vector<uint8_t>& msg = inbox_.front();
      // Messages are never split: a buffer too small fails and leaves the message at the front for
      // a larger read.
      if (msg.size() > buf.size()) return {0, errShortBuffer};
      size_t n = msg.size();
      if (n) std::memcpy(buf.data(), msg.data(), n);
      inbox_.pop_front();
      inboxBytes_ -= n;
      // Resuming only below half the limit (512 KiB) keeps the association from pausing and
      // resuming on every message.
      bool resume = paused_ && inboxBytes_ < kReadHighWater / 2;
      if (resume) paused_ = false;
      // A copy of the weak pointer is taken under mu_ so the call into the transport runs without
      // mu_ held.
      std::weak_ptr<SctpTransport> sctp = sctp_;
      lk.unlock();
      if (resume) {
        if (auto t = sctp.lock()) t->resume();
      }
      return {n, {}};
    }
    // Queued messages are delivered before any end state is reported; then loss, the peer's reset
    // and the end of the association are checked in that order.
    if (lost_) return {0, errMessageLost};
    if (remoteClosed_) return {0, errEOF};
    if (ended_) return {0, ended_};
    if (!waitUntilDeadline(readCv_, lk, readDeadline_)) return {0, errTimeout};
  }
}

Error DataChannel::write(Bytes data) {
  std::shared_ptr<SctpTransport> sctp;
  uint16_t id;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (localClosed_ || remoteClosed_) return errClosedPipe;
      // A clean end of the association (errEOF) is reported to writers as errClosedPipe; a failure
      // reason is passed on as it is.
      if (ended_) return is(ended_, errEOF) ? errClosedPipe : ended_;
      if (passed(writeDeadline_)) return errTimeout;
      sctp = sctp_.lock();
      if (!sctp || !id_) return errorf("datachannel {:?}: not open", label_);
      id = *id_;
      // The SCTP lock is taken inside ours; SCTP never calls us holding its own.
      if (sctp->bufferedAmount(id) < kWriteHighWater) break;
      // writable() and the deadline setters notify writeCv_, so the buffered amount is checked
      // again after each.
      if (!waitUntilDeadline(writeCv_, lk, writeDeadline_)) return errTimeout;
    }
  }
  static const uint8_t zero = 0;
  // SCTP cannot carry an empty user message, so one zero byte is sent under kPpidBinaryEmpty and
  // receive() discards it.
  if (data.empty()) return sctp->send(id, kPpidBinaryEmpty, Bytes(&zero, 1), sendOptions());
  return sctp->send(id, kPpidBinary, data, sendOptions());
}

void DataChannel::writable() {
  { std::lock_guard lk(mu_); }  // orders the wake-up after a writer's check
  writeCv_.notify_all();
}

void DataChannel::setReadDeadline(std::optional<SteadyTime> at) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = at;
  }
  // Blocked readers are woken so they check again against the new deadline.
  readCv_.notify_all();
}

void DataChannel::setWriteDeadline(std::optional<SteadyTime> at) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = at;
  }
  writeCv_.notify_all();
}

void DataChannel::close() {
  std::shared_ptr<SctpTransport> sctp;
  std::optional<uint16_t> id;
  {
    std::lock_guard lk(mu_);
    if (localClosed_) return;
    localClosed_ = true;
    // Unread messages are discarded; from here on reads fail with errClosedPipe.
    inbox_.clear();
    inboxBytes_ = 0;
    if (state_ != DataChannelState::Closed) {
      // Closed when the peer has already reset or the association has ended, since no reset from
      // the peer is awaited then; otherwise Closing until remoteReset.
      state_ = remoteClosed_ || ended_ ? DataChannelState::Closed : DataChannelState::Closing;
    }
    sctp = sctp_.lock();
    id = id_;
    paused_ = false;
  }
  readCv_.notify_all();
  writeCv_.notify_all();
  if (sctp && id) {
    sctp->resetStream(*id);
    sctp->resume();  // reading may have waited for this channel
  }
}

void DataChannel::remoteReset() {
  bool replyReset;
  std::shared_ptr<SctpTransport> sctp;
  uint16_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (remoteClosed_) return;
    remoteClosed_ = true;
    // Only a channel not closed locally answers, since close() has already reset our side.
    replyReset = !localClosed_;
    state_ = DataChannelState::Closed;
    sctp = sctp_.lock();
    if (id_) id = *id_;
    // Pending onOpen callbacks are dropped and never run.
    onOpen_.clear();
  }
  readCv_.notify_all();
  writeCv_.notify_all();
  // Closing is symmetric: the peer's reset is answered with ours.
  if (replyReset && sctp) sctp->resetStream(id);
}

void DataChannel::transportEnded(Error err) {
  {
    std::lock_guard lk(mu_);
    // The first reason is kept; a null error counts as a clean end, errEOF.
    if (!ended_) ended_ = err ? err : errEOF;
    state_ = DataChannelState::Closed;
    onOpen_.clear();
  }
  readCv_.notify_all();
  writeCv_.notify_all();
}

}  // namespace quillon::rtc
