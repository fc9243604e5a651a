// TCP through the tunnel with real programs: the signaling server, a host
// and a client, and real TCP clients and services on loopback.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/tcp.h"
#include "tests/e2e/streams/target_server.h"
#include "tests/e2e/streams/tunnel.h"

namespace quillon::testing {
namespace {

// OpenSSL's RAND_bytes takes an int count, hence the cast.
std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// On failure the error is recorded as a test failure and the returned pointer stays empty.
std::shared_ptr<net::TcpConn> dial(const std::string& addr) {
  std::shared_ptr<net::TcpConn> c;
  Error err = net::TcpConn::dial(Context::background(), addr, 5s, &c);
  EXPECT_FALSE(err) << err.message();
  return c;
}

// Sends `data` on c while reading the echo back, and tells whether the echo
// is exactly the data.
bool echoes(net::TcpConn& c, const std::vector<uint8_t>& data, Duration limit) {
  c.setReadDeadline(deadlineAfter(limit));
  c.setWriteDeadline(deadlineAfter(limit));
  Error werr;
  // Writing runs on its own thread while this one reads, because the echo comes back while data is
  // still going out. If only one side were active, the socket buffers would fill and stall both
  // directions.
  std::thread writer([&] { werr = c.write(data).err; });
  std::vector<uint8_t> got;
  got.reserve(data.size());
  std::vector<uint8_t> buf(1 << 16);
  while (got.size() < data.size()) {
    auto [n, err] = c.read(buf);
    // Any read error, including the deadline, ends the loop; the shorter result then fails the
    // comparison.
    if (err) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
  writer.join();
  return !werr && got == data;
}

// Reads until the connection ends; the error that ended it.
Error readToEnd(net::TcpConn& c, Duration limit) {
  c.setReadDeadline(deadlineAfter(limit));
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // Returns only on an error, so an orderly close comes back as net::errEOF; the deadline bounds
    // the wait.
    if (Error err = c.read(buf).err) return err;
  }
}

TEST(Streams, CurlFetchesFromAnHTTPServerThroughTheTunnel) {
  // The process id keeps concurrent runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("quillon-www-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // 3 << 20 is 3,145,728 bytes of random content, so any change in transit shows up in the
  // comparison.
  auto page = randomBytes(3 << 20);
  std::ofstream(dir / "blob.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  int port = freeLoopbackPort();
  ChildProcess web({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                    "127.0.0.1", "--directory", dir.string()});
  std::shared_ptr<net::TcpConn> probe;
  // dial returns a falsy Error on success, so the loop ends at the first connect, or after 100
  // tries about 100ms apart.
  for (int i = 0; i < 100 && net::TcpConn::dial(Context::background(),
                                                "127.0.0.1:" + std::to_string(port), 1s, &probe);
       i++) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(probe) << "the HTTP server did not start";
  probe->close();

  Tunnel t("127.0.0.1:" + std::to_string(port), 2);
  auto out = dir / "fetched.bin";
  // curl's own 30 s limit ends it before the 40 s wait below gives up.
  ChildProcess curl({"/usr/bin/curl", "-sS", "--fail", "-m", "30", "-o", out.string(),
                     "http://" + t.listen + "/blob.bin"});
  std::optional<int> code = curl.wait(40s);
  ASSERT_EQ(code, std::optional<int>(0)) << curl.err();
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == page) << "fetched " << got.size() << " bytes of " << page.size();
  web.signal(SIGTERM);
  web.wait(5s);
  std::filesystem::remove_all(dir);
}

TEST(Streams, HundredMegabytesEachWayArriveIntact) {
  TargetServer target;
  Tunnel t(target.addr(), 2);
  // 100 << 20 is 104,857,600 bytes, echoed back through the same connection.
  auto data = randomBytes(100 << 20);
  auto c = dial(t.listen);
  ASSERT_TRUE(c);
  EXPECT_TRUE(echoes(*c, data, 120s));
}

TEST(Streams, TwoHundredConcurrentConnectionsEachCarryTheirData) {
  TargetServer target;
  Tunnel t(target.addr(), 4);
  constexpr int kConns = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; i++) {
    clients.emplace_back([&] {
      auto data = randomBytes(64 << 10);
      std::shared_ptr<net::TcpConn> c;
      // A failed dial returns without counting, so the total below falls short of kConns.
      if (net::TcpConn::dial(Context::background(), t.listen, 10s, &c)) return;
      if (echoes(*c, data, 60s)) good++;
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(good.load(), kConns);
  // Every stream was placed: the four sessions shared the load.
  for (int slot = 1; slot <= 4; slot++) {
    // For each of the four slots, its name followed by " (" must appear in the client's log.
    EXPECT_TRUE(t.client->waitForStderr(fmt::format("cli_t{:02d}@host_t{:02d} (", slot, slot), 5s));
  }
}

TEST(Streams, AnIdleConnectionIsClosedAtTheIdleTimeout) {
  TargetServer target;
  // The "-dit", "2" options go to both programs; the log line checked below names a 2s idle
  // timeout.
  Tunnel t(target.addr(), 1, {"-dit", "2"});
  auto c = dial(t.listen);
  ASSERT_TRUE(c);
  ASSERT_TRUE(echoes(*c, randomBytes(1000), 10s));
  SteadyTime idleFrom = SteadyClock::now();
  Error end = readToEnd(*c, 10s);
  Duration idle = SteadyClock::now() - idleFrom;
  EXPECT_TRUE(is(end, net::errEOF)) << end.message();
  // For a 2 s timeout, the close must come within a window from 1.5 s to 4 s.
  EXPECT_GT(idle, 1500ms);
  EXPECT_LT(idle, 4s);
  EXPECT_TRUE(t.client->waitForStderr("closed due to idle timeout (2s).", 5s) ||
              t.host->waitForStderr("closed due to idle timeout (2s).", 5s));
  // The service side ended too, as the first connection this server has seen.
  EXPECT_TRUE(target.waitEnded(1, 5s));
}

TEST(Streams, ClosingEitherEndClosesTheOther) {
  TargetServer target;
  Tunnel t(target.addr(), 1);

  // The local application closes: the service's connection ends.
  auto c = dial(t.listen);
  ASSERT_TRUE(echoes(*c, randomBytes(5000), 10s));
  c->close();
  // Only one connection so far, so the count must reach 1.
  EXPECT_TRUE(target.waitEnded(1, 5s));

  // The service closes: the local application's connection ends.
  auto d = dial(t.listen);
  // Sent as the first bytes, CLOSE makes the service end the connection without echoing.
  std::string cmd = "CLOSE";
  ASSERT_FALSE(d->write({reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()}).err);
  Error end = readToEnd(*d, 5s);
  EXPECT_TRUE(is(end, net::errEOF)) << end.message();
  // The count is cumulative: the first connection plus this one make 2.
  EXPECT_TRUE(target.waitEnded(2, 5s));
}

}  // namespace
}  // namespace quillon::testing
