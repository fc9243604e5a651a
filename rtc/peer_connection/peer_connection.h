// A WebRTC peer connection that carries data channels only.
//
// It builds the chain ICE agent -> DTLS -> SCTP -> data channels and
// translates session descriptions: the offer or answer it writes holds this
// side's ICE credentials, certificate fingerprint and DTLS setup; the
// descriptions it reads give the peer's. DTLS starts once ICE first connects,
// SCTP once DTLS is up; channels created before that open then.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/datachannel/data_channel.h"
#include "rtc/datachannel/data_channel_host.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/agent.h"
#include "rtc/sctp/sctp_settings.h"
#include "rtc/sdp/session_description.h"

namespace quillon::rtc {

struct PeerConnectionConfig {
  std::vector<ice::Server> iceServers;
  // Engine settings.
  Duration iceDisconnectedTimeout = std::chrono::seconds(5);
  Duration iceFailedTimeout = std::chrono::seconds(15);
  Duration iceKeepaliveInterval = std::chrono::seconds(2);
  std::shared_ptr<ice::UdpMux> udpMux;
  std::shared_ptr<ice::TcpMux> tcpMux;
  ice::AddressFilter addressFilter;
  bool includeLoopback = false;
  std::vector<ice::NetworkType> networkTypes = ice::allNetworkTypes();
  ice::TransportPolicy iceTransportPolicy = ice::TransportPolicy::all;
  SctpSettings sctp;  // rtoMax, minCwnd, fastRtxWnd, cwndCAStep
};

// The W3C RTCSessionDescriptionInit.
struct SessionDescriptionInit {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// The W3C RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."; empty: the end of the candidates
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

struct OfferOptions {
  bool iceRestart = false;
};

class PeerConnection final : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Error create(PeerConnectionConfig config, std::shared_ptr<PeerConnection>* out);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Error createDataChannel(const std::string& label, const DataChannelInit& init,
                          std::shared_ptr<DataChannel>* out);
  Error createOffer(const OfferOptions& opt, SessionDescriptionInit* out);
  Error createAnswer(SessionDescriptionInit* out);
  Error setLocalDescription(const SessionDescriptionInit& d);
  Error setRemoteDescription(const SessionDescriptionInit& d);
  Error addIceCandidate(const IceCandidateInit& c);

  ice::ConnectionState iceConnectionState() const;
  std::optional<ice::CandidatePair> selectedCandidatePair() const;
  // Why DTLS or SCTP failed, if one of them has.
  Error transportError() const;

  // Each local candidate, then one call with nullopt at the end of each
  // gathering cycle. Callbacks run on the stack's tasks and must not block.
  void onIceCandidate(std::function<void(std::optional<IceCandidateInit>)> fn);
  void onIceConnectionStateChange(std::function<void(ice::ConnectionState)> fn);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  // Aborts the association (the peer's channels end with "User Initiated
  // Abort"), closes DTLS and ICE. Idempotent.
  void close();

 private:
  explicit PeerConnection(PeerConnectionConfig config);
  Error applyRemote(const SessionDescription& remote, SdpType type);
  SessionDescription localTemplate() const;
  void startTransportsLocked();
  void onIceState(ice::ConnectionState s);
  void onDtlsState(DtlsState s, Error err);
  void onLocalCandidate(const std::optional<ice::Candidate>& c);

  const PeerConnectionConfig config_;
  std::shared_ptr<Certificate> cert_;
  std::shared_ptr<ice::Agent> agent_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<DataChannelHost> host_;

  mutable std::mutex mu_;
  std::optional<SessionDescription> local_, remote_;
  std::optional<SdpType> localType_;
  bool offerer_ = false;
  bool gatherPending_ = true;
  bool dtlsStarted_ = false;
  bool closed_ = false;
  DtlsRole dtlsRole_ = DtlsRole::Client;
  uint64_t version_ = 1;
  std::vector<std::shared_ptr<DataChannel>> pending_;  // created before SCTP existed
  Error transportError_;
  std::function<void(std::optional<IceCandidateInit>)> onCandidate_;
  std::function<void(ice::ConnectionState)> onIceState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
};

}  // namespace quillon::rtc
