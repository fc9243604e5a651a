// DTLS 1.2 over a PacketTransport (the ICE transport, or a test pipe).
//
// Each side presents a self-signed certificate; the peer's certificate is
// accepted only when its digest equals the fingerprint from the peer's
// session description. The client role starts the handshake; lost flights are
// sent again by OpenSSL's retransmission timer. Application data goes down
// with send() and comes up through the receive callback, one record per call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/dtls/certificate.h"
#include "rtc/transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace quillon::rtc {

enum class DtlsRole { Client, Server };
enum class DtlsState { New, Connecting, Connected, Failed, Closed };
const char* toString(DtlsState s);

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // colon-separated hex, any case
};

// The error of a handshake whose peer certificate does not match the fingerprint.
extern const Error errFingerprintMismatch;

class DtlsTransport final : public PacketTransport,
                            public std::enable_shared_from_this<DtlsTransport> {
 public:
  using StateCallback = std::function<void(DtlsState, Error)>;

  // lower must outlive the transport; packets it delivers before start() are
  // kept (a few) and handled once the role is known.
  static std::shared_ptr<DtlsTransport> create(PacketTransport& lower,
                                               std::shared_ptr<Certificate> cert);
  ~DtlsTransport() override;

  // Begins the handshake in the given role; the state callback runs outside
  // the transport's lock, on the task that caused the change.
  void start(DtlsRole role, Fingerprint remote, StateCallback onState);
  // Sends one record of application data; false unless connected.
  bool send(Bytes data) override;
  // Sends close_notify and stops; the peer sees Closed.
  void close();

  DtlsState state() const;
  DtlsRole role() const;
  // Why the transport failed, when it has.
  Error error() const;

  // Largest payload of one send().
  static constexpr size_t kMaxRecord = 16384;

 private:
  DtlsTransport(PacketTransport& lower, std::shared_ptr<Certificate> cert);
  struct Outcome;

  void onPacket(Bytes p);
  void onTimer(uint64_t generation);
  void processLocked(Outcome& o);
  void handshakeLocked(Outcome& o);
  void failLocked(Outcome& o, Error why);
  void armTimerLocked();
  void finish(Outcome& o);
  std::vector<uint8_t> takeBufferLocked();
  void recycle(Outcome& o);

  static int verifyPeer(X509_STORE_CTX* store, void* arg);
  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

  PacketTransport& lower_;
  std::shared_ptr<Certificate> cert_;

  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  DtlsState state_ = DtlsState::New;
  DtlsRole role_ = DtlsRole::Client;
  Fingerprint remote_;
  Error error_;
  StateCallback onState_;
  std::vector<std::vector<uint8_t>> early_;   // packets received before start()
  std::vector<std::vector<uint8_t>> outbox_;  // datagrams written by OpenSSL, sent after unlock
  // Buffers of datagrams sent and records delivered, kept for the next ones
  // so that the data path allocates nothing per packet.
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<std::vector<uint8_t>> upList_;  // an empty list with room, for the next records
  uint64_t timerId_ = 0;
  uint64_t timerGeneration_ = 0;
};

}  // namespace quillon::rtc
