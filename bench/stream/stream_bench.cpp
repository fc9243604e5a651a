// TCP through the tunnel against direct loopback and an OpenSSH port forward,
// in one run: throughput of one and of 8 connections, time to open a stream
// and get the first byte back, and memory per idle stream. Prints figures and
// ratios; asserts nothing.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "tests/e2e/streams/tunnel.h"

using namespace quillon;
using namespace quillon::testing;

namespace {

// The service behind every path: a connection starts with an 8-byte count N;
// the service reads N more bytes and then answers one byte. N = 0 answers at
// once (first byte back); a huge N keeps the connection idle.
class CountingService {
 public:
  // A listen failure aborts the program. The accept thread captures its own copy of the listener
  // pointer, which keeps the listener alive for the detached threads.
  CountingService() {
    if (net::TcpListener::listen("127.0.0.1:0", &ln_)) std::abort();
    // The accept loop ends on the first accept error; each accepted connection gets its own
    // detached thread.
    std::thread([ln = ln_] {
      for (;;) {
        std::shared_ptr<net::TcpConn> c;
        if (ln->accept(&c)) return;
        std::thread([c] {
          uint64_t want = 0;
          // The count is the raw bytes of a host-order uint64_t, which matches what transfer,
          // firstByte and main write from the same machine.
          if (!readFull(*c, reinterpret_cast<uint8_t*>(&want), sizeof want)) return;
          std::vector<uint8_t> buf(1 << 16);
          while (want > 0) {
            // Reads at most the bytes still owed, up to 64 KiB at a time, so the reply byte goes
            // out only after exactly N bytes have arrived.
            auto [n, err] = c->read({buf.data(), std::min<uint64_t>(want, buf.size())});
            if (err) return;
            want -= n;
          }
          uint8_t k = 'k';
          c->write({&k, 1});
          c->read(buf);  // until the other side closes
        }).detach();
      }
    }).detach();
  }
  std::string addr() const { return ln_->addr(); }

  // Loops over short reads until n bytes are in, and returns false on the first read error.
  static bool readFull(net::TcpConn& c, uint8_t* p, size_t n) {
    while (n > 0) {
      auto [got, err] = c.read({p, n});
      if (err) return false;
      p += got;
      n -= got;
    }
    return true;
  }

 private:
  std::shared_ptr<net::TcpListener> ln_;
};

// Makes up to 50 attempts 100 ms apart, about 5 s plus dial time, so listeners that start late can
// still be reached; after that the whole program exits.
std::shared_ptr<net::TcpConn> dialOrDie(const std::string& addr) {
  std::shared_ptr<net::TcpConn> c;
  for (int i = 0; i < 50; i++) {
    if (!net::TcpConn::dial(Context::background(), addr, 5s, &c)) return c;
    std::this_thread::sleep_for(100ms);
  }
  fmt::print(stderr, "cannot reach {}\n", addr);
  std::exit(1);
}

// Sends `bytes` on one connection and waits for the answer; seconds taken.
double transfer(const std::string& addr, uint64_t bytes) {
  static const std::vector<uint8_t> chunk(1 << 16, 0x5a);
  auto c = dialOrDie(addr);
  auto start = SteadyClock::now();
  // The timer starts after the dial, so connection setup is not part of the throughput figure.
  c->write({reinterpret_cast<uint8_t*>(&bytes), sizeof bytes});
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = std::min<uint64_t>(chunk.size(), bytes - sent);
    if (c->write({chunk.data(), n}).err) return -1;
    sent += n;
  }
  uint8_t k;
  // The service answers only after the full count has arrived, so this read marks the end of the
  // transfer.
  if (!CountingService::readFull(*c, &k, 1)) return -1;
  c->close();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Aggregate Mbit/s of `conns` parallel connections of `bytes` each.
double throughput(const std::string& addr, int conns, uint64_t bytes) {
  std::vector<std::thread> ts;
  auto start = SteadyClock::now();
  for (int i = 0; i < conns; i++) ts.emplace_back([&] { transfer(addr, bytes); });
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // Divides bits by seconds, in millions. For example, 256 MiB is 268435456 bytes, so one
  // connection finished in 2 s gives 268435456 x 8 / 2 / 1e6, about 1074 Mbit/s.
  return static_cast<double>(bytes) * conns * 8 / s / 1e6;
}

// Median and 90th percentile in ms of connect + first byte back.
std::pair<double, double> firstByte(const std::string& addr, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    auto start = SteadyClock::now();
    std::shared_ptr<net::TcpConn> c;
    // Rounds whose dial or read fails are skipped, so the percentiles rest only on the rounds that
    // succeeded.
    if (net::TcpConn::dial(Context::background(), addr, 5s, &c)) continue;
    uint64_t zero = 0;
    c->write({reinterpret_cast<uint8_t*>(&zero), sizeof zero});
    uint8_t k;
    if (!CountingService::readFull(*c, &k, 1)) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    c->close();
  }
  if (ms.empty()) return {-1, -1};
  std::sort(ms.begin(), ms.end());
  // These are indexes into the sorted list. With 200 rounds, the median is element 100 and the
  // 90th percentile is element 180.
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Resident memory of the process whose command line holds `marker`, in KiB.
long rssOf(const std::string& marker) {
  // Scans every /proc entry. An entry without a readable cmdline gives an empty line and is
  // skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    // Arguments in cmdline are separated by NULs. Turning the NULs into spaces lets a marker such
    // as "-m host" match across two arguments.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(QUILLON_BIN) != 0 || line.find(marker) == std::string::npos) continue;
    std::ifstream st(e.path() / "status");
    for (std::string l; std::getline(st, l);) {
      // VmRSS is given in kB. The first process whose command line starts with the binary path and
      // holds the marker is the one measured.
      if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
    }
  }
  return -1;
}

// An OpenSSH server on loopback with a throwaway key and configuration, and
// a client forwarding a local port to the target through it.
class SshForward {
 public:
  explicit SshForward(const std::string& target) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("quillon-ssh-{}", getpid());
    std::filesystem::create_directories(dir_);
    // sshd will not start without its privilege separation directory /run/sshd.
    std::filesystem::create_directories("/run/sshd");
    // Creates host and user keys with no passphrase. The user's public key becomes the
    // authorized_keys file, so ssh can log in with -i without prompting.
    run(
        fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/host_key && ssh-keygen -q -t "
                    "ed25519 -N '' -f {0}/user_key && cp {0}/user_key.pub {0}/authorized_keys",
                    dir_.string()));
    int sshPort = freeLoopbackPort();
    std::ofstream(dir_ / "sshd_config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host_key\n"
        "AuthorizedKeysFile {}/authorized_keys\nPidFile {}/sshd.pid\n"
        "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
        "AllowTcpForwarding yes\n",
        sshPort, dir_.string(), dir_.string(), dir_.string());
    // -D keeps sshd in the foreground so ChildProcess owns it, and -e sends its log to standard
    // error.
    sshd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()});
    listen = fmt::format("127.0.0.1:{}", freeLoopbackPort());
    // Gives sshd time to listen before ssh connects; main then waits for the forward with
    // dialOrDie.
    std::this_thread::sleep_for(300ms);
    ssh_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/ssh", "-N", "-L", listen + ":" + target, "-i", (dir_ / "user_key").string(), "-o",
        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
        "-p", std::to_string(sshPort), "root@127.0.0.1"});
  }
  // Stops the forwarding client before the server, then deletes the keys and configuration.
  ~SshForward() {
    ssh_->signal(SIGTERM);
    ssh_->wait(5s);
    sshd_->signal(SIGTERM);
    sshd_->wait(5s);
    std::filesystem::remove_all(dir_);
  }
  std::string listen;

 private:
  static void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "failed: {}\n", cmd);
  }
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> sshd_, ssh_;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is measured
  // Each of the 1000 idle streams holds at least two descriptors in this process, the dialled end
  // and the service's accepted end, which goes beyond the usual soft limit of 1024.
  rlimit lim{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &lim);
  constexpr uint64_t kOne = 256ull << 20;
  constexpr uint64_t kEach = 64ull << 20;
  constexpr int kParallel = 8;
  constexpr int kIdle = 1000;

  CountingService service;
  Tunnel tunnel(service.addr(), kParallel);
  std::optional<SshForward> ssh;
  // The ssh path is measured only where sshd exists; otherwise its figures and the ssh ratios
  // print as 0.
  if (std::filesystem::exists("/usr/sbin/sshd")) ssh.emplace(service.addr());
  // Waits until the forward accepts before any timing starts.
  if (ssh) dialOrDie(ssh->listen)->close();

  fmt::print("== one connection, {} MiB\n", kOne >> 20);
  double direct1 = throughput(service.addr(), 1, kOne);
  double tun1 = throughput(tunnel.listen, 1, kOne);
  double ssh1 = ssh ? throughput(ssh->listen, 1, kOne) : 0;
  fmt::print("direct {:.0f} Mbit/s, tunnel {:.0f} Mbit/s, ssh forward {:.0f} Mbit/s\n", direct1,
             tun1, ssh1);
  fmt::print("tunnel/direct {:.3f}, tunnel/ssh {:.3f}\n", tun1 / direct1,
             ssh1 > 0 ? tun1 / ssh1 : 0);

  fmt::print("== {} parallel connections, {} MiB each\n", kParallel, kEach >> 20);
  double directN = throughput(service.addr(), kParallel, kEach);
  double tunN = throughput(tunnel.listen, kParallel, kEach);
  double sshN = ssh ? throughput(ssh->listen, kParallel, kEach) : 0;
  fmt::print("direct {:.0f} Mbit/s, tunnel {:.0f} Mbit/s, ssh forward {:.0f} Mbit/s\n", directN,
             tunN, sshN);
  fmt::print("tunnel/direct {:.3f}, tunnel/ssh {:.3f}\n", tunN / directN,
             sshN > 0 ? tunN / sshN : 0);

  fmt::print("== connect and first byte back (median / p90 of 200)\n");
  auto [dMed, dP90] = firstByte(service.addr(), 200);
  auto [tMed, tP90] = firstByte(tunnel.listen, 200);
  auto [sMed, sP90] = ssh ? firstByte(ssh->listen, 200) : std::pair<double, double>{0, 0};
  fmt::print(
      "direct {:.3f} / {:.3f} ms, tunnel {:.3f} / {:.3f} ms, ssh forward {:.3f} / {:.3f} ms\n",
      dMed, dP90, tMed, tP90, sMed, sP90);
  fmt::print("tunnel/direct {:.1f}, tunnel/ssh {:.2f}\n", tMed / dMed, sMed > 0 ? tMed / sMed : 0);

  fmt::print("== memory with {} idle streams\n", kIdle);
  // The markers pick out the tunnel's host and client processes by their -m argument.
  long host0 = rssOf("-m host"), client0 = rssOf("-m client");
  std::vector<std::shared_ptr<net::TcpConn>> idle;
  // A count that no transfer can reach keeps each stream open and idle on the service side.
  uint64_t forever = ~0ull;
  for (int i = 0; i < kIdle; i++) {
    auto c = dialOrDie(tunnel.listen);
    c->write({reinterpret_cast<uint8_t*>(&forever), sizeof forever});
    idle.push_back(c);
  }
  // Gives both tunnel processes time to set up every stream before memory is read again.
  std::this_thread::sleep_for(3s);
  long host1 = rssOf("-m host"), client1 = rssOf("-m client");
  fmt::print("host RSS {} -> {} KiB, client RSS {} -> {} KiB\n", host0, host1, client0, client1);
  // Divides the growth by the stream count. For example, a host going from 20000 to 40000 KiB
  // gives 20.0 KiB per idle stream.
  fmt::print("per idle stream: host {:.1f} KiB, client {:.1f} KiB, both {:.1f} KiB\n",
             double(host1 - host0) / kIdle, double(client1 - client0) / kIdle,
             double(host1 - host0 + client1 - client0) / kIdle);
  for (auto& c : idle) c->close();
  return 0;
}
