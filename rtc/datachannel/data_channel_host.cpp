/*
 * Wires one SctpTransport to a set of DataChannels: create installs handlers that route each
 * transport event to a host method, and channels_ maps stream ids to channels under mu_. A locally
 * created channel gets a free id of this side's parity and sends a DCEP OPEN; the peer's OPEN
 * creates a channel, registers it and answers with an ACK. A stream reset removes a channel from
 * the map and resets it, and the end of the association hands every channel its reason. Channel
 * methods are called outside mu_.
 */
#include "rtc/datachannel/data_channel_host.h"

namespace quillon::rtc {
namespace {

// Streams announced by both sides (see the SCTP transport).
constexpr uint32_t kStreams = 1024;

}  // namespace

std::shared_ptr<DataChannelHost> DataChannelHost::create(PacketTransport& dtls, DtlsRole role,
                                                         SctpSettings settings,
                                                         Callbacks callbacks) {
  // The constructor is private, so the shared_ptr is built from new.
  std::shared_ptr<DataChannelHost> h(new DataChannelHost(role, std::move(callbacks)));
  // The SCTP transport belongs to the host and is stopped in its destructor,
  // so the handlers can use a plain pointer.
  DataChannelHost* self = h.get();
  SctpTransport::Handler handler;
  handler.onMessage = [self](SctpMessage& m) { return self->onMessage(m); };
  handler.onStreamReset = [self](uint16_t s) { self->onStreamReset(s); };
  handler.onSent = [self](uint16_t s) { self->onSent(s); };
  handler.onState = [self](SctpState s, Error e) { self->onState(s, e); };
  h->sctp_ = SctpTransport::create(dtls, std::move(settings), std::move(handler));
  return h;
}

DataChannelHost::~DataChannelHost() {
  sctp_->abort();
}

Error DataChannelHost::start() {
  return sctp_->start();
}

Error DataChannelHost::createDataChannel(const std::string& label, const DataChannelInit& init,
                                         std::shared_ptr<DataChannel>* out) {
  auto ch = std::make_shared<DataChannel>(label, init);
  if (Error err = open(ch)) return err;
  *out = ch;
  return {};
}

Error DataChannelHost::open(const std::shared_ptr<DataChannel>& ch) {
  uint16_t id = 0;
  {
    std::lock_guard lk(mu_);
    // The DTLS client takes even ids from 0 and the server odd ids from 1, stepping by 2 past ids
    // in use; e.g. a server with 1 and 3 taken gets 5, and each side has 512 ids below kStreams.
    uint32_t next = role_ == DtlsRole::Client ? 0 : 1;
    while (next < kStreams && channels_.count(static_cast<uint16_t>(next))) next += 2;
    if (next >= kStreams) return errorf("datachannel: no free stream for {:?}", ch->label());
    id = static_cast<uint16_t>(next);
    channels_[id] = ch;
  }
  // Bound as not open: the channel stays Connecting until the peer's ACK or first data message
  // calls opened().
  ch->bind(sctp_, id, false);
  std::vector<uint8_t> msg = encodeDcepOpen({ch->label(), ch->init()});
  // If the OPEN cannot be sent, the id is released so it can be taken again.
  if (Error err = sctp_->send(id, kPpidDcep, msg, {})) {
    std::lock_guard lk(mu_);
    channels_.erase(id);
    return err;
  }
  return {};
}

size_t DataChannelHost::channelCount() const {
  std::lock_guard lk(mu_);
  return channels_.size();
}

std::shared_ptr<DataChannel> DataChannelHost::find(uint16_t stream) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

bool DataChannelHost::onMessage(SctpMessage& m) {
  if (m.ppid == kPpidDcep) {
    onControl(m);
    return true;
  }
  auto ch = find(m.stream);
  if (!ch) return true;  // a stream without a channel: nothing can read it
  // Data before the ACK also means the peer has the channel (RFC 8832 6.6).
  ch->opened();
  // The result goes back to the transport, where false means the channel's inbox is full and the
  // message was not taken.
  return ch->receive(m);
}

void DataChannelHost::onControl(SctpMessage& m) {
  if (m.data.empty()) return;
  if (m.data[0] == kDcepAck) {
    if (auto ch = find(m.stream)) {
      // The ACK is an ordered message on the stream, so noting its sequence number lets the first
      // data message after it be checked for gaps.
      ch->noteSequence(m.ssn);
      ch->opened();
    }
    return;
  }
  DcepOpen open;
  // A malformed OPEN is ignored.
  if (parseDcepOpen(m.data, &open)) return;
  // The peer opens on streams of its own parity only.
  bool peerParity = (m.stream % 2 == 0) == (role_ == DtlsRole::Server);
  if (!peerParity || find(m.stream)) return;
  auto ch = std::make_shared<DataChannel>(std::move(open.label), std::move(open.init));
  {
    std::lock_guard lk(mu_);
    // The channel is registered before the ACK goes out so the peer's first data after the ACK
    // finds it.
    channels_[m.stream] = ch;
  }
  ch->noteSequence(m.ssn);
  ch->bind(sctp_, m.stream, true);
  sctp_->send(m.stream, kPpidDcep, encodeDcepAck(), {});
  if (cb_.onDataChannel) cb_.onDataChannel(ch);
}

void DataChannelHost::onStreamReset(uint16_t stream) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    ch = it->second;
    // Removing the entry first frees the id for open() before the channel reacts.
    channels_.erase(it);
  }
  ch->remoteReset();
}

void DataChannelHost::onSent(uint16_t stream) {
  if (auto ch = find(stream)) ch->writable();
}

void DataChannelHost::onState(SctpState s, Error err) {
  if (s == SctpState::Closed || s == SctpState::Failed) {
    // The map is swapped out so the channels are ended without mu_ held and a later event finds
    // none; a clean close gives each errEOF.
    std::map<uint16_t, std::shared_ptr<DataChannel>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(channels_);
    }
    for (auto& [id, ch] : all) ch->transportEnded(s == SctpState::Failed ? err : errEOF);
  }
  if (cb_.onState) cb_.onState(s, err);
}

void DataChannelHost::close() {
  sctp_->close();
}

void DataChannelHost::fail(Error why) {
  // Channels are ended before the abort so they keep why; with the map emptied, a state event that
  // follows finds no channel to end.
  std::map<uint16_t, std::shared_ptr<DataChannel>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(channels_);
  }
  for (auto& [id, ch] : all) ch->transportEnded(why);
  sctp_->abort();
}

}  // namespace quillon::rtc
