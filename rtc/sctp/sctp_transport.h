// SCTP (usrsctp, AF_CONN) over a PacketTransport, normally DTLS.
//
// Messages are sent on numbered streams with a payload protocol id, ordered
// or not, fully or partially reliable. Outgoing messages wait in a queue of
// this transport while usrsctp's send buffer is full; the queued bytes of each
// stream are its buffered amount. Incoming messages are read from usrsctp by
// the thread that delivered the packet completing them (or, for what the
// stack's own threads set off, by one task per association) and handed to
// the handler, which must not block; a handler that cannot take a message
// (its reader is full) refuses it, and reading pauses until resume(), so a
// stalled reader holds back the peer instead of using memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rtc/sctp/sctp_settings.h"
#include "rtc/transport.h"

struct socket;
struct sctp_rcvinfo;

namespace quillon::rtc {

enum class SctpState { New, Connecting, Connected, Closed, Failed };

// WebRTC payload protocol ids (RFC 8831).
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

struct SctpSendOptions {
  bool unordered = false;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds; used when maxRetransmits is unset
};

struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> data;
  // An ordered message's stream sequence number; consecutive on a stream
  // unless a partially reliable sender gave up on a message in between.
  std::optional<uint16_t> ssn;
};

class SctpTransport final : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Handler {
    // A complete message; false keeps it here and pauses reading until resume().
    std::function<bool(SctpMessage&)> onMessage;
    // The peer reset its outgoing stream (the channel on it is closing).
    std::function<void(uint16_t stream)> onStreamReset;
    // Queued bytes of the stream went to usrsctp.
    std::function<void(uint16_t stream)> onSent;
    std::function<void(SctpState, Error)> onState;
  };

  // lower must outlive the transport. The owner must not drop the transport
  // from inside one of its handlers.
  static std::shared_ptr<SctpTransport> create(PacketTransport& lower, SctpSettings settings,
                                               Handler handler);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Opens the association (both sides connect; SCTP allows the simultaneous open).
  Error start();
  // Queues one message; never blocks. Fails when the transport is closed or
  // the message is larger than the peer accepts.
  Error send(uint16_t stream, uint32_t ppid, Bytes data, const SctpSendOptions& opt);
  // Bytes of the stream still queued here.
  size_t bufferedAmount(uint16_t stream) const;
  // Resets the outgoing stream once its queued messages have gone.
  void resetStream(uint16_t stream);
  // Reading goes on after a refused message.
  void resume();
  // Ends the association with SHUTDOWN, waiting a moment for the peer.
  void close();
  // Ends the association with ABORT ("User Initiated Abort" at the peer).
  void abort();

  SctpState state() const;
  Error error() const;
  const SctpSettings& settings() const { return settings_; }

  // Called by the usrsctp stack: a packet for the transport below, and a
  // change on the socket.
  void output(Bytes packet);
  void onEvents(int events);

 private:
  struct Outgoing {
    uint16_t stream;
    uint32_t ppid;
    SctpSendOptions opt;
    std::vector<uint8_t> data;
    bool reset = false;
  };

  struct InputGate;

  SctpTransport(PacketTransport& lower, SctpSettings settings, Handler handler);
  static void feed(InputGate& gate, Bytes packet);
  bool takeInlineWork();
  Error configure();
  void run();
  void service();
  void readAll();
  ssize_t receive(std::span<uint8_t> buf, sctp_rcvinfo& info, int& flags);
  void handleNotification(const std::vector<uint8_t>& n);
  void flush();
  void drain();
  bool sendOne(const Outgoing& m);
  void setState(SctpState s, Error err);
  void stop(bool abortive);
  void wake();

  // Packets from below pass through here into usrsctp until the socket
  // closes; t is the transport until it stops, and busy counts the threads
  // doing its work after a packet.
  struct InputGate {
    std::mutex mu;
    std::condition_variable idle;
    bool open = true;
    uintptr_t id = 0;
    SctpTransport* t = nullptr;
    int busy = 0;
  };
  // The transport a packet is being fed into, and the one whose work is
  // being done, on this thread.
  static thread_local SctpTransport* feeding;
  static thread_local SctpTransport* servicing;

  PacketTransport& lower_;
  std::shared_ptr<InputGate> input_;
  const SctpSettings settings_;
  const Handler handler_;
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;

  mutable std::mutex mu_;  // queue_, buffered_, state_, error_, the run task's flags
  std::condition_variable cv_;
  std::deque<Outgoing> queue_;
  std::unordered_map<uint16_t, size_t> buffered_;
  SctpState state_ = SctpState::New;
  Error error_;
  bool pending_ = false;     // the run task has work
  bool inlineWork_ = false;  // the thread feeding a packet has work
  bool stopping_ = false;
  bool abortive_ = false;
  std::thread runner_;

  // Held while calling usrsctp to send; try-locked so that nobody waits on it.
  std::mutex flushMu_;
  std::atomic<bool> flushWanted_{false};
  bool sockClosed_ = false;  // set under flushMu_ and recvMu_

  // Held while reading messages; try-locked like flushMu_.
  std::mutex readMu_;
  std::atomic<bool> readWanted_{false};
  // Held while calling usrsctp to receive, and to close the socket.
  std::mutex recvMu_;

  // Touched only under readMu_.
  std::optional<SctpMessage> parked_;
  std::vector<uint8_t> partial_;
  std::vector<uint8_t> notification_;
};

}  // namespace quillon::rtc
