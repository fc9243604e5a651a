#include "tests/integration/turn/coturn.h"

#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

// A port the kernel had free for TCP just now.
int freePort() {
  // Port 0 lets the kernel pick. The acceptor closes on return, so the port is only likely to be
  // free when turnserver binds it, not reserved.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool accepts(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
  return !ec;
}

}  // namespace

Error Coturn::start(const CoturnOptions& o, std::unique_ptr<Coturn>* out) {
  // If start returns early with an error, t is destroyed here with proc_ still null. The
  // destructor then only removes the temporary directory.
  std::unique_ptr<Coturn> t(new Coturn());
  char tmpl[] = "/tmp/quillon-coturn-XXXXXX";
  if (!mkdtemp(tmpl)) return errorf("mkdtemp failed");
  t->dir_ = tmpl;

  ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", t->dir_ + "/key.pem", "-out", t->certFile(), "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (openssl.wait(30s) != 0) return errorf("openssl req failed: {}", openssl.err());

  t->port_ = freePort();
  t->tlsPort_ = freePort();
  // A relay port range of our own, away from other tests' servers.
  int minPort = 30000 + int(getpid() % 300) * 100;
  std::ofstream conf(t->dir_ + "/turnserver.conf");
  conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\n"
       << "listening-port=" << t->port_ << "\ntls-listening-port=" << t->tlsPort_ << "\n"
       << "min-port=" << minPort << "\nmax-port=" << minPort + 99 << "\n"
       << "allow-loopback-peers\nno-cli\nno-dtls\nno-multicast-peers\nfingerprint\n"
       << "realm=quillon.test\n"
       << "cert=" << t->certFile() << "\npkey=" << t->dir_ << "/key.pem\n"
       << "log-file=" << t->dir_ << "/turn.log\nsimple-log\nno-stdout-log\nverbose\n"
       << "pidfile=" << t->dir_ << "/turnserver.pid\nuserdb=" << t->dir_ << "/turndb\n";
  // With no shared secret, one static long-term user is configured. Otherwise coturn checks
  // time-limited credentials derived from the secret.
  if (o.sharedSecret.empty())
    conf << "lt-cred-mech\nuser=" << o.user << ":" << o.password << "\n";
  else
    conf << "use-auth-secret\nstatic-auth-secret=" << o.sharedSecret << "\n";
  // A zero lifetime writes no line, so coturn's own default applies.
  if (o.maxAllocateLifetime) conf << "max-allocate-lifetime=" << o.maxAllocateLifetime << "\n";
  if (o.permissionLifetime) conf << "permission-lifetime=" << o.permissionLifetime << "\n";
  if (o.channelLifetime) conf << "channel-lifetime=" << o.channelLifetime << "\n";
  conf.close();

  t->proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/turnserver", "-c", t->dir_ + "/turnserver.conf"});
  // 100 rounds of up to 100 ms each give the roughly 10 s in the error below. A truthy wait result
  // is taken to mean turnserver exited, and its log is returned instead of waiting further.
  for (int i = 0; i < 100; i++) {
    if (accepts(t->port_) && accepts(t->tlsPort_)) {
      *out = std::move(t);
      return {};
    }
    if (t->proc_->wait(100ms)) return errorf("turnserver exited: {}", t->log());
  }
  return errorf("turnserver did not listen within 10s: {}", t->log());
}

// SIGTERM first, with 5 s to exit, then SIGKILL. remove_all takes an error_code, so a failed
// delete does not throw from the destructor.
Coturn::~Coturn() {
  if (proc_) {
    proc_->signal(SIGTERM);
    if (!proc_->wait(5s)) proc_->signal(SIGKILL);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::url(const std::string& transport) const {
  // "tls" maps to turns: on the TLS port with transport=tcp. Any other string is passed through as
  // the transport= value on the plain port.
  if (transport == "tls") return "turns:127.0.0.1:" + std::to_string(tlsPort_) + "?transport=tcp";
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=" + transport;
}

// The whole log file as one string. It is empty if turnserver has not written one yet.
std::string Coturn::log() const {
  std::ifstream f(dir_ + "/turn.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace quillon::testing
