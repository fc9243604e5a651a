// The data channels of one SCTP association: stream ids by DTLS role, the
// DCEP handshake, and the routing of messages, stream resets and the end of
// the association to the channels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/datachannel/data_channel.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"

namespace quillon::rtc {

class DataChannelHost final : public std::enable_shared_from_this<DataChannelHost> {
 public:
  struct Callbacks {
    // A channel the peer opened; runs on the association's task, must not block.
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    std::function<void(SctpState, Error)> onState;
  };

  // dtls must outlive the host. The DTLS client uses even stream ids, the server odd ones.
  static std::shared_ptr<DataChannelHost> create(PacketTransport& dtls, DtlsRole role,
                                                 SctpSettings settings, Callbacks callbacks);
  ~DataChannelHost();

  Error start();
  // A new channel on this association.
  Error createDataChannel(const std::string& label, const DataChannelInit& init,
                          std::shared_ptr<DataChannel>* out);
  // Gives a channel made before the association existed its stream and opens it.
  Error open(const std::shared_ptr<DataChannel>& ch);
  size_t channelCount() const;
  void close();
  // Ends every channel with why (reads and writes report it), then aborts the
  // association; the peer sees "User Initiated Abort".
  void fail(Error why);
  void abort() { fail(errClosedPipe); }
  const std::shared_ptr<SctpTransport>& sctp() const { return sctp_; }

 private:
  explicit DataChannelHost(DtlsRole role, Callbacks cb) : role_(role), cb_(std::move(cb)) {}
  bool onMessage(SctpMessage& m);
  void onControl(SctpMessage& m);
  void onStreamReset(uint16_t stream);
  void onSent(uint16_t stream);
  void onState(SctpState s, Error err);
  std::shared_ptr<DataChannel> find(uint16_t stream) const;

  const DtlsRole role_;
  const Callbacks cb_;
  std::shared_ptr<SctpTransport> sctp_;

  mutable std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
};

}  // namespace quillon::rtc
