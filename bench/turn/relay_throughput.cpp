// Throughput of one reliable data channel between two peer connections on
// loopback: the direct path (host candidates) beside the same channel
// relayed through coturn over TURN/UDP, TURN/TCP and TURN/TLS, measured in
// the same run and printed as ratios to the direct path.
//
//   bench_turn_relay_throughput [MiB]   (default 64)

#include <cstdio>
#include <cstdlib>

#include "bench/support/transfer.h"
#include "tests/integration/turn/coturn.h"
#include "tests/support/peer_pair.h"

using namespace quillon;
using namespace quillon::rtc;

namespace {

constexpr size_t kChunk = 16384;

// Seconds to carry total bytes a -> b, or a negative value on failure.
double measure(const PeerConnectionConfig& cfg, uint64_t total) {
  testing::TricklePeer a(cfg), b(cfg);
  std::shared_ptr<MessageStream> out, in;
  if (Error err = testing::connectPeers(a, b, "bench", &out, &in)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    return -1;
  }
  double secs = bench::transfer(*out, *in, total, kChunk).wall;
  a.pc->close();
  b.pc->close();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  uint64_t total = mib << 20;
  std::unique_ptr<testing::Coturn> srv;
  testing::CoturnOptions o;
  if (Error err = testing::Coturn::start(o, &srv)) {
    std::fprintf(stderr, "coturn: %s\n", err.message().c_str());
    return 1;
  }
  setenv("SSL_CERT_FILE", srv->certFile().c_str(), 1);

  std::printf("one data channel, %llu MiB, 16 KiB messages, loopback\n",
              static_cast<unsigned long long>(mib));
  double direct = measure(testing::peerConfig(), total);
  std::printf("%-22s %8.1f MiB/s\n", "direct (host)", mib / direct);
  for (const char* t : {"udp", "tcp", "tls"}) {
    double secs = measure(testing::peerConfig(srv->url(t), o.user, o.password), total);
    std::string name = std::string("relay TURN/") + t;
    if (secs < 0) {
      std::printf("%-22s failed\n", name.c_str());
      continue;
    }
    std::printf("%-22s %8.1f MiB/s  %.2fx direct\n", name.c_str(), mib / secs, direct / secs);
  }
  return 0;
}
