// One data channel on an SCTP stream.
//
// A channel is created locally (it sends the DCEP OPEN and opens on the ACK)
// or announced by the peer (open at once). It is used detached: detach()
// gives its message stream, whose reads block for the next message and whose
// writes block while the channel has kWriteHighWater bytes queued, so a slow
// peer holds back the writer instead of growing memory. Incoming messages
// wait in the channel up to kReadHighWater bytes; beyond that the association
// stops reading until this channel's reader catches up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/datachannel/dcep.h"
#include "rtc/datachannel/message_stream.h"
#include "rtc/sctp/sctp_transport.h"

namespace quillon::rtc {

enum class DataChannelState { Connecting, Open, Closing, Closed };

class DataChannel final : public MessageStream, public std::enable_shared_from_this<DataChannel> {
 public:
  static constexpr size_t kWriteHighWater = 1 << 20;
  static constexpr size_t kReadHighWater = 1 << 20;

  DataChannel(std::string label, DataChannelInit init);

  const std::string& label() const { return label_; }
  const DataChannelInit& init() const { return init_; }
  // The SCTP stream, once assigned.
  std::optional<uint16_t> id() const;
  DataChannelState state() const;

  // fn runs once when the channel opens (at once, here, if it is open).
  void onOpen(std::function<void()> fn);
  // The message stream of this channel; an error once the channel is closed.
  Error detach(std::shared_ptr<MessageStream>* out);
  // Bytes written but not yet handed to SCTP.
  size_t bufferedAmount() const;

  ReadResult read(std::span<uint8_t> buf) override;
  Error write(Bytes data) override;
  void setReadDeadline(std::optional<SteadyTime> at) override;
  void setWriteDeadline(std::optional<SteadyTime> at) override;
  // Resets the outgoing stream after the data already written; the peer sees
  // the end of the stream.
  void close() override;

 private:
  friend class DataChannelHost;
  friend class PeerConnection;  // ends channels that never got an association

  // Called by the host.
  void bind(const std::shared_ptr<SctpTransport>& sctp, uint16_t id, bool open);
  void opened();
  bool receive(SctpMessage& m);
  void remoteReset();
  void transportEnded(Error err);
  void writable();
  // Takes note of an ordered message's sequence number; false when messages
  // are missing before it. Called with mu_ held.
  bool inSequenceLocked(std::optional<uint16_t> ssn);
  void noteSequence(std::optional<uint16_t> ssn);

  std::shared_ptr<SctpTransport> transport() const;
  SctpSendOptions sendOptions() const;

  const std::string label_;
  const DataChannelInit init_;

  mutable std::mutex mu_;
  std::condition_variable readCv_, writeCv_;
  std::weak_ptr<SctpTransport> sctp_;
  std::optional<uint16_t> id_;
  DataChannelState state_ = DataChannelState::Connecting;
  std::vector<std::function<void()>> onOpen_;
  std::deque<std::vector<uint8_t>> inbox_;
  size_t inboxBytes_ = 0;
  bool paused_ = false;       // the association waits for this reader
  bool localClosed_ = false;  // close() was called
  bool remoteClosed_ = false;
  std::optional<uint16_t> lastSsn_;  // of the last ordered message from the peer
  bool lost_ = false;                // a message went missing; nothing more is delivered
  Error ended_;                      // why the association ended, if it did
  std::optional<SteadyTime> readDeadline_, writeDeadline_;
};

}  // namespace quillon::rtc
