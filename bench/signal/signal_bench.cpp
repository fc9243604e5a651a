// quillon-signal throughput and capacity, printed, never asserted:
//   - signals per second through send + receive, against the rate of plain
//     HTTP exchanges with a trivial in-process server (the baseline);
//   - how many receives the server holds open at once, and how fast a signal
//     reaches each of them.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "http/client.h"
#include "http/server.h"
#include "tools/signal/spawn.h"

using namespace quillon;

namespace {

// Number of sender threads in each rate test, and in signalRate also the number of receiver
// threads, so that test runs 8 threads.
constexpr int kTasks = 4;
// Four senders times 2000 gives the 8000 exchanges of the baseline and the 8000 signals of
// signalRate.
constexpr int kSignalsPerTask = 2000;
constexpr int kLongPolls = 500;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Returns false only when the request itself fails. Any HTTP status, 503 included, counts as
// success and is reported through status when it is given. On failure, status is left untouched.
bool exchange(http::Client& c, const std::string& method, const std::string& url, std::string body,
              int* status = nullptr) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (method == "POST") req.headers.set("Content-Type", "application/json");
  http::Response resp;
  if (c.send(req, &resp)) return false;
  if (status) *status = resp.status;
  return true;
}

// The index goes into the candidate line, so the bodies from one sender differ; every sender
// repeats the same indexes 0 to 1999.
std::string signalBody(int i) {
  std::string id = std::to_string(i);
  return R"({"from":"a","to":"bench","payload":{"type":"candidates","from":"a","to":"bench",)"
         R"("candidates":[{"candidate":"candidate:)" +
         id +
         R"( 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,)"
         R"("usernameFragment":null}],"v":2,"session":"s"}})";
}

// Plain exchanges per second with a server that answers 204 at once.
double baselineRate(http::Client& c) {
  http::Server srv;
  srv.setMaxThreads(64);
  srv.routes().Post("/send",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Port 0 lets the system pick a free port, which srv.port() reads back. A failed bind returns a
  // rate of 0, and main's ratio guards against that.
  if (srv.bind("127.0.0.1", 0)) return 0;
  std::thread serving([&] { srv.serve(); });
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/send";
  auto start = SteadyClock::now();
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kSignalsPerTask; ++i) exchange(c, "POST", url, signalBody(i));
    });
  }
  for (auto& t : tasks) t.join();
  // The elapsed time covers only the sends, from the first thread start to the last join; the
  // server is closed after it is taken.
  double rate = kTasks * kSignalsPerTask / seconds(SteadyClock::now() - start);
  srv.close();
  serving.join();
  return rate;
}

// Signals per second sent by kTasks senders and taken by kTasks receivers.
double signalRate(http::Client& c, const std::string& base) {
  const int total = kTasks * kSignalsPerTask;
  std::atomic<int> received{0}, failed{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kSignalsPerTask; ++i) {
        int status = 0;
        // Retries every 1 ms while the server answers 503. A transport failure or any other status
        // ends the loop.
        while (exchange(c, "POST", base + "/send", signalBody(i), &status) && status == 503) {
          std::this_thread::sleep_for(1ms);  // mailbox full: the receivers catch up
        }
        // Anything but 202 is a failure. A transport failure leaves the last status, 0 or 503, so
        // it counts here too.
        if (status != 202) ++failed;
      }
    });
    tasks.emplace_back([&] {
      // Receivers stop once every send that did not fail has been taken, so failed sends do not
      // keep them polling for ever.
      while (received < total - failed) {
        int status = 0;
        if (exchange(c, "GET", base + "/receive?id=bench", "", &status) && status == 200) {
          ++received;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  if (failed) std::printf("  (%d sends failed)\n", failed.load());
  // Divides by the time up to the last join, receivers included, so the rate counts signals that
  // made the full trip.
  return received / seconds(SteadyClock::now() - start);
}

void longPolls(http::Client& c, const std::string& base) {
  std::atomic<int> answered{0}, delivered{0};
  std::vector<std::thread> polls;
  for (int i = 0; i < kLongPolls; ++i) {
    polls.emplace_back([&, i] {
      int status = 0;
      exchange(c, "GET", base + "/receive?id=poll" + std::to_string(i), "", &status);
      ++answered;
      if (status == 200) ++delivered;
    });
  }
  std::this_thread::sleep_for(3s);
  // Counts the polls not yet answered after the 3 s wait, that is, the receives the server is
  // still holding.
  int held = kLongPolls - answered;
  auto start = SteadyClock::now();
  // Sends one offer per poll id, poll0 to poll499 in order. The reported time runs from the first
  // send until every poll thread has joined.
  for (int i = 0; i < kLongPolls; ++i) {
    std::string to = "poll" + std::to_string(i);
    exchange(c, "POST", base + "/send",
             R"({"from":"a","to":")" + to + R"(","payload":{"type":"offer","from":"a","to":")" +
                 to + R"("}})");
  }
  for (auto& t : polls) t.join();
  std::printf(
      "long polls: %d of %d still open after 3 s; %d answered with their signal, "
      "all answered %.0f ms after the first send\n",
      held, kLongPolls, delivered.load(), seconds(SteadyClock::now() - start) * 1000);
}

std::unique_ptr<sigserver::SignalProcess> startServer(const char* hold) {
  std::unique_ptr<sigserver::SignalProcess> srv;
  // On failure the error is printed and the returned pointer stays null, which main checks before
  // using either server.
  if (Error e = sigserver::SignalProcess::start(QUILLON_SIGNAL_BIN, {"-hold", hold}, {}, &srv)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
  }
  return srv;
}

}  // namespace

int main() {
  // A short hold lets the receivers end soon after the last signal.
  auto quick = startServer("200ms");
  // The 30 s hold outlasts the 3 s wait in longPolls, so the receives stay open until their signal
  // arrives.
  auto patient = startServer("30s");
  if (!quick || !patient) return 1;
  http::Client client;
  double base = baselineRate(client);
  double rate = signalRate(client, quick->url());
  std::printf("send+receive: %.0f signals/s (%d senders, %d receivers, %d signals)\n", rate, kTasks,
              kTasks, kTasks * kSignalsPerTask);
  std::printf("baseline, plain POST answered 204 in process: %.0f requests/s\n", base);
  std::printf("ratio signals/s : baseline requests/s = %.2f (one signal is two exchanges)\n",
              base > 0 ? rate / base : 0);
  longPolls(client, patient->url());
  return 0;
}
