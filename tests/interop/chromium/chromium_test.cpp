// rtcpeer against Chromium headless through the real quillon-signal. Chromium
// gathers no loopback candidates, so each side runs on a host of its own: two
// network namespaces of the test joined by a veth link. Chromium, the page's
// server and quillon-signal are on host a, rtcpeer on host b. Each side
// offers in turn and each side sends in turn while the other echoes, so data
// flows both ways and both sides see the channel open and the other's close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "http/server.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tools/signal/spawn.h"

namespace quillon {
namespace {

using testing::ChildProcess;
using testing::NetnsHosts;

// The same path is checked for execute permission in cannotRun and becomes argv[0].
constexpr const char* kChromium = "/usr/bin/chromium";
// Passed unchanged to NetnsHosts::create when the two hosts are built.
constexpr int kSubnet = 63;
// Bounds the whole wait for rtcpeer's exit and the page's final report.
constexpr auto kRunTime = std::chrono::seconds(60);
// Goes to whichever side sends: rtcpeer's -bytes or the page's bytes= parameter. The "sent …" and
// "echoed …" lines are then matched against this same figure.
constexpr int kBytes = 2000000;

// Serves the peer page and collects the lines it posts to /log.
class PageServer {
 public:
  // The page is read once and served from a copy captured in the handler. Binding to port 0 lets
  // the system pick the port, and origin_ is built from the port actually bound. That origin later
  // becomes the signal server's CORS origin and the base of the page URL.
  Error start(const std::string& host) {
    std::ifstream in(CHROMIUM_PEER_PAGE);
    std::stringstream page;
    page << in.rdbuf();
    // A missing file and an empty one both leave the buffer empty and end here.
    if (page.str().empty()) return errorf("cannot read {}", CHROMIUM_PEER_PAGE);
    srv_.routes().Get("/peer.html", [html = page.str()](const auto&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
    srv_.routes().Post("/log", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      lines_ += req.body + "\n";
      // rfind with position 0 is a prefix test, so any "failed:…" line also ends the wait, as
      // "done" does.
      if (req.body == "done" || req.body.rfind("failed:", 0) == 0) finished_ = true;
      res.status = 204;
    });
    if (Error err = srv_.bind(host, 0)) return err;
    origin_ = "http://" + host + ":" + std::to_string(srv_.port());
    // serve runs on its own thread because the test thread must keep polling.
    serving_ = std::thread([this] { srv_.serve(); });
    return {};
  }
  // Closes before joining so the join waits for serve to return. If start failed before the thread
  // was made, the joinable check skips the join.
  ~PageServer() {
    srv_.close();
    if (serving_.joinable()) serving_.join();
  }
  const std::string& origin() const { return origin_; }
  // Polled by the test's wait loop, and guarded because the log handler sets it from the serving
  // thread.
  bool finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }
  std::string lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  http::Server srv_;
  std::thread serving_;
  std::string origin_;
  std::mutex mu_;
  std::string lines_;
  bool finished_ = false;
};

// Why the test cannot run here, or "" when it can.
std::string cannotRun() {
  if (::access(kChromium, X_OK) != 0) {
    return std::string(kChromium) + " is missing (install the Debian package chromium)";
  }
  // Empty when network namespaces can be created here, otherwise the reason they cannot.
  return NetnsHosts::unavailableReason();
}

// The profile directory keeps each run's browser state apart. The URL comes last so Chromium opens
// it.
std::vector<std::string> chromiumArgs(const std::string& profile, const std::string& url) {
  return {kChromium,
          "--headless",
          "--no-sandbox",  // tests run as root
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-features=WebRtcHideLocalIpsWithMdns",
          "--enable-logging=stderr",
          "--v=0",
          "--user-data-dir=" + profile,
          url};
}

// rtcpeerOffers picks which side gets -offer or offer=1. rtcpeerSends picks which side sends
// kBytes while the other echoes.
struct Case {
  const char* name;
  bool rtcpeerOffers;
  bool rtcpeerSends;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ChromiumInterop : public ::testing::TestWithParam<Case> {};

TEST_P(ChromiumInterop, ChannelOpensCarriesEchoAndCloses) {
  if (auto why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  const Case& c = GetParam();

  std::unique_ptr<NetnsHosts> hosts;
  ASSERT_FALSE(NetnsHosts::create(kSubnet, hosts));
  const std::string a = hosts->a().address.to_string(), b = hosts->b().address.to_string();
  // Chromium gathers host candidates only on a host with a default route.
  std::string route = "ip -n " + hosts->a().ns + " route add default via " + b;
  // Runs inside host a's namespace and routes through host b's address.
  ASSERT_EQ(std::system(route.c_str()), 0) << route;

  PageServer page;
  std::unique_ptr<sigserver::SignalProcess> server;
  std::unique_ptr<ChildProcess> chromium, rtc;
  // The pid and case name keep concurrent runs and cases from sharing a profile. It is removed
  // both before launch and after shutdown.
  auto profile = std::filesystem::temp_directory_path() /
                 ("quillon-chromium-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::remove_all(profile);

  const std::string ours = std::string("rtcpeer-") + c.name,
                    theirs = std::string("chromium-") + c.name;
  // The lambda cannot use ASSERT, so the first failure is kept here, later steps are skipped and
  // the check follows runIn.
  Error started;
  ASSERT_FALSE(hosts->runIn(hosts->a(), [&] {
    if ((started = page.start(a))) return;
    started = sigserver::SignalProcess::start(
        QUILLON_SIGNAL_BIN, {"-addr", a + ":0", "-cors-origins", page.origin()}, {}, &server);
    if (started) return;
    // For example, when rtcpeer answers and echoes, the URL gains both &offer=1 and
    // &bytes=2000000.
    std::string url =
        page.origin() + "/peer.html?signal=" + server->url() + "&id=" + theirs + "&peer=" + ours;
    if (!c.rtcpeerOffers) url += "&offer=1";
    if (!c.rtcpeerSends) url += "&bytes=" + std::to_string(kBytes);
    chromium = std::make_unique<ChildProcess>(chromiumArgs(profile.string(), url));
  }));
  ASSERT_FALSE(started) << started.message();

  std::vector<std::string> rtcArgs = {RTCPEER_BIN, "-s",   server->url(), "-i", ours,
                                      "-p",        theirs, "-timeout",    "50"};
  if (c.rtcpeerOffers) rtcArgs.push_back("-offer");
  if (c.rtcpeerSends) {
    rtcArgs.insert(rtcArgs.end(), {"-bytes", std::to_string(kBytes)});
  } else {
    rtcArgs.push_back("-echo");
  }
  // rtcpeer starts from host b and reaches the signal server at host a's address through
  // server->url().
  ASSERT_FALSE(hosts->runIn(hosts->b(), [&] { rtc = std::make_unique<ChildProcess>(rtcArgs); }));

  // Wait for both, keeping Chromium's output pipe drained meanwhile.
  std::optional<int> rtcCode;
  auto until = SteadyClock::now() + kRunTime;
  while (SteadyClock::now() < until && !(rtcCode && page.finished())) {
    // Once rtcpeer's exit code is known it is not waited on again. Until then each pass can spend
    // up to 100 ms here and 100 ms on stderr.
    if (!rtcCode) rtcCode = rtc->wait(100ms);
    chromium->waitForStderr("\x01", 100ms);
  }
  // Chromium is stopped in every outcome, then given up to 10 s to exit.
  chromium->signal(SIGTERM);
  chromium->wait(10s);
  server->stop();
  std::filesystem::remove_all(profile);

  std::string said = page.lines();
  auto report = "rtcpeer stdout:\n" + rtc->out() + "rtcpeer stderr:\n" + rtc->err() + "page:\n" +
                said + "chromium stderr (console lines):\n";
  // Only Chromium's console lines go into the report, which keeps it readable.
  std::istringstream chromiumErr(chromium->err());
  for (std::string line; std::getline(chromiumErr, line);) {
    if (line.find("CONSOLE") != std::string::npos) report += line + "\n";
  }
  // If rtcpeer never exited, rtcCode stays empty and this comparison fails.
  EXPECT_EQ(rtcCode, 0) << report;
  EXPECT_NE(said.find("done\n"), std::string::npos) << report;

  // The channel's label names the offerer, so both sides must report that name as open.
  const std::string label = c.rtcpeerOffers ? "rtcpeer" : "chromium";
  const std::string open = "channel \"" + label + "\" open";
  EXPECT_NE(rtc->out().find(open), std::string::npos) << report;
  EXPECT_NE(said.find(open), std::string::npos) << report;
  // The page's log stands in for Chromium's output when choosing sender and echoer.
  const std::string& send = c.rtcpeerSends ? rtc->out() : said;
  const std::string& echo = c.rtcpeerSends ? said : rtc->out();
  EXPECT_NE(send.find("sent " + std::to_string(kBytes) + " bytes, echo checked"), std::string::npos)
      << report;
  EXPECT_NE(send.find("channel closed, peer confirmed"), std::string::npos) << report;
  EXPECT_NE(echo.find("channel closed by peer"), std::string::npos) << report;
  EXPECT_NE(echo.find("echoed " + std::to_string(kBytes) + " bytes"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Directions, ChromiumInterop,
                         ::testing::Values(Case{"RtcpeerOffersAndSends", true, true},
                                           Case{"RtcpeerOffersAndEchoes", true, false},
                                           Case{"ChromiumOffersAndSends", false, false},
                                           Case{"ChromiumOffersAndEchoes", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon
