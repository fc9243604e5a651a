// Throughput of one reliable data channel beside plain TCP and TLS over TCP
// on loopback, measured in the same run and printed as ratios. The channel is
// measured three ways: DTLS + SCTP over an in-memory packet pipe (the protocol
// stack alone); between two peer connections over UDP on loopback (the whole
// path, both ends in this process and on its one event loop); and one way
// between two rtcpeer processes that signal through quillon-signal, as two
// programs would (the receiver times it; CPU is both processes' whole run).
//
//   bench_rtc_datachannel_throughput [MiB]   (default 256)

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/support/transfer.h"
#include "rtc/datachannel/data_channel_host.h"
#include "rtc/dtls/dtls_transport.h"
#include "tests/support/child_process.h"
#include "tests/support/packet_pipe.h"
#include "tests/support/peer_pair.h"
#include "tools/signal/spawn.h"

using namespace quillon;
using namespace quillon::rtc;
using asio::ip::tcp;
using bench::timed;
using bench::Timing;

namespace {

// Bytes per write in every measured transfer; main's totals are whole MiB, so they are always
// multiples of it.
constexpr size_t kChunk = 16384;

// Bits per second over 1e9: 268,435,456 bytes in 1 s is about 2.15 Gbit/s.
double gbits(uint64_t bytes, double secs) {
  return bytes * 8 / secs / 1e9;
}

// A connected pair of loopback TCP sockets.
std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& io) {
  // The acceptor listens from construction, so the blocking connect completes against its backlog
  // before accept is called on the same thread.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  // Nagle is turned off only on the client socket, which is the side that writes in both
  // measurements.
  client.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

Timing measureTcp(uint64_t total) {
  asio::io_context io;
  auto [out, in] = tcpPair(io);
  return timed([&] {
    // The reader runs on its own thread because both ends block and live in this one process; it
    // reads until it has at least total bytes.
    std::thread reader([&in, total] {
      std::vector<uint8_t> buf(65536);
      for (uint64_t got = 0; got < total;) got += in.read_some(asio::buffer(buf));
    });
    std::vector<uint8_t> chunk(kChunk, 'x');
    for (uint64_t sent = 0; sent < total; sent += kChunk) asio::write(out, asio::buffer(chunk));
    reader.join();
  });
}

Timing measureTls(uint64_t total) {
  asio::io_context io;
  auto [out, in] = tcpPair(io);
  auto cert = Certificate::generate();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, cert->x509());
  SSL_CTX_use_PrivateKey(sctx, cert->key());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  SSL_set_fd(server, in.native_handle());
  SSL_set_fd(client, out.native_handle());
  // Both sides of the handshake block, so the server accepts on a second thread while this one
  // connects; the handshake lies outside the timed part.
  std::thread accepter([server] { SSL_accept(server); });
  if (SSL_connect(client) != 1) std::fprintf(stderr, "tls handshake failed\n");
  accepter.join();
  Timing t = timed([&] {
    std::thread reader([server, total] {
      std::vector<uint8_t> buf(65536);
      for (uint64_t got = 0; got < total;) {
        int n = SSL_read(server, buf.data(), static_cast<int>(buf.size()));
        // On a read error or a close, the reader stops early instead of looping.
        if (n <= 0) return;
        got += n;
      }
    });
    std::vector<uint8_t> chunk(kChunk, 'x');
    for (uint64_t sent = 0; sent < total; sent += kChunk) {
      SSL_write(client, chunk.data(), static_cast<int>(chunk.size()));
    }
    reader.join();
  });
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return t;
}

// Nothing (zero times) when the channel does not come up.
Timing measurePipeChannel(uint64_t total) {
  testing::PacketPipe pipe;
  auto ca = Certificate::generate(), cb = Certificate::generate();
  auto da = DtlsTransport::create(pipe.a(), ca);
  auto db = DtlsTransport::create(pipe.b(), cb);
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> announced;
  DataChannelHost::Callbacks hb;
  hb.onDataChannel = [&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lk(mu);
    announced = ch;
    cv.notify_all();
  };
  auto a = DataChannelHost::create(*da, DtlsRole::Client, {}, {});
  auto b = DataChannelHost::create(*db, DtlsRole::Server, {}, hb);
  auto onUp = [](DataChannelHost* h) {
    return [h](DtlsState s, Error) {
      if (s == DtlsState::Connected) h->start();
    };
  };
  // Each side checks its peer by the other's SHA-256 fingerprint, and each host starts only once
  // its own DTLS reaches Connected.
  da->start(DtlsRole::Client, {"sha-256", cb->fingerprint()}, onUp(a.get()));
  db->start(DtlsRole::Server, {"sha-256", ca->fingerprint()}, onUp(b.get()));
  std::shared_ptr<DataChannel> local;
  // A true Error from createDataChannel means failure, and the zero Timing makes main print
  // "failed".
  if (a->createDataChannel("bench", {}, &local)) return {};
  {
    std::unique_lock lk(mu);
    // Waits at most ten seconds for b's callback to hand over the channel that a opened.
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return announced != nullptr; })) return {};
  }
  std::shared_ptr<MessageStream> out, in;
  // Both ends are detached into message streams, which are the form bench::transfer writes to and
  // reads from.
  local->detach(&out);
  announced->detach(&in);
  Timing t = bench::transfer(*out, *in, total, kChunk);
  a.reset();
  b.reset();
  return t;
}

Timing measurePeerChannel(uint64_t total) {
  testing::TricklePeer a(testing::peerConfig()), b(testing::peerConfig());
  std::shared_ptr<MessageStream> out, in;
  // connectPeers fills out and in with the two ends of a channel named "bench"; both connections
  // are closed once the transfer is timed.
  if (Error err = testing::connectPeers(a, b, "bench", &out, &in)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    return {};
  }
  Timing t = bench::transfer(*out, *in, total, kChunk);
  a.pc->close();
  b.pc->close();
  return t;
}

// CPU seconds of the children this process has waited for.
double childCpuSeconds() {
  // RUSAGE_CHILDREN counts only children that have been waited for, so a difference taken after
  // both waits covers both peers.
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Timing measureProcesses(uint64_t total) {
  std::unique_ptr<sigserver::SignalProcess> server;
  if (Error err = sigserver::SignalProcess::start(SIGNAL_BIN, {}, {}, &server)) {
    std::fprintf(stderr, "quillon-signal: %s\n", err.message().c_str());
    return {};
  }
  const std::vector<std::string> common = {"-s", server->url(), "-loopback", "-timeout", "300"};
  auto peer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), RTCPEER_BIN);
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  // Sampled before the children start, so CPU time used by earlier children is subtracted out.
  double cpu = childCpuSeconds();
  // The sink starts first; the source makes the offer and sends total bytes one way.
  testing::ChildProcess sink(peer({"-i", "sink", "-p", "source", "-sink"}));
  testing::ChildProcess source(
      peer({"-i", "source", "-p", "sink", "-offer", "-oneway", "-bytes", std::to_string(total)}));
  // The source gets 310 s, ten more than the peers' own -timeout of 300, and the sink then has 10
  // s left to finish.
  auto sourceCode = source.wait(std::chrono::seconds(310));
  auto sinkCode = sink.wait(std::chrono::seconds(10));
  cpu = childCpuSeconds() - cpu;
  unsigned long long got = 0;
  double secs = 0;
  std::string out = sink.out();
  // Wall time comes from the sink's own report in its stdout; the run counts only if both exit 0
  // and the reported byte count equals total.
  size_t at = out.find("received ");
  if (sourceCode != 0 || sinkCode != 0 || at == std::string::npos ||
      std::sscanf(out.c_str() + at, "received %llu bytes, pattern checked, in %lf s", &got,
                  &secs) != 2 ||
      got != total) {
    std::fprintf(stderr, "rtcpeer source:\n%s%s\nrtcpeer sink:\n%s%s\n", source.out().c_str(),
                 source.err().c_str(), out.c_str(), sink.err().c_str());
    return {};
  }
  return {secs, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is read as MiB, with 256 by default: 256 MiB is 268,435,456 bytes, a gib of 0.25
  // for the CPU-per-GiB column.
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  uint64_t total = mib << 20;
  double gib = static_cast<double>(total) / (1u << 30);
  Timing tcp = measureTcp(total);
  Timing tls = measureTls(total);
  Timing pipe = measurePipeChannel(total);
  Timing udp = measurePeerChannel(total);
  Timing procs = measureProcesses(total);
  std::printf("payload %llu MiB in %zu-byte writes\n", static_cast<unsigned long long>(mib),
              kChunk);
  auto line = [&](const char* what, Timing t) {
    std::printf("%-40s %7.2f Gbit/s  %6.2f CPU s/GiB\n", what, gbits(total, t.wall), t.cpu / gib);
  };
  line("tcp over loopback", tcp);
  line("tls over tcp (loopback)", tls);
  int failed = 0;
  for (auto [what, t] : {std::pair{"data channel (dtls+sctp, in-memory pipe)", pipe},
                         std::pair{"data channel (peer connections, udp)", udp},
                         std::pair{"data channel (two processes, udp)", procs}}) {
    // A zero wall time marks a channel measurement that failed; any failure makes the exit status
    // 1.
    if (t.wall <= 0) {
      std::printf("%-40s failed\n", what);
      failed = 1;
      continue;
    }
    line(what, t);
    // Each ratio is TCP's or TLS's time over the channel's time, which is the channel's throughput
    // as a fraction of theirs; a CPU ratio below 1 means the channel used more CPU.
    std::printf("  ratio to tcp %.3f (CPU %.3f), to tls %.3f (CPU %.3f)\n", tcp.wall / t.wall,
                tcp.cpu / t.cpu, tls.wall / t.wall, tls.cpu / t.cpu);
  }
  return failed;
}
