// How long a host and a client program take, from their start until every
// slot has an ICE connection, through the real signaling server on loopback.
// The baseline is the same run with one connection, which holds no start
// stagger: with 8 connections the last slot starts 7 x 400 ms = 2.8 s late,
// so the figure to watch is the time beyond the baseline plus that stagger.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tests/e2e/sessions/sessions_harness.h"

using namespace quillon;
using namespace quillon::testing;

namespace {

constexpr int kRuns = 3;
constexpr Duration kStagger = 400ms;

// Seconds from starting both programs until all their slots are connected.
double connectSeconds(int slots) {
  SessionsHarness h;
  h.count = slots;
  h.startSignal();
  SteadyTime t0 = SteadyClock::now();
  auto host = h.startPeer("host");
  auto client = h.startPeer("client");
  bool ok = h.waitAllSlots(*client, " connection successfuly:", 0, 60s) &&
            h.waitAllSlots(*host, " connection successfuly:", 0, 60s);
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  client->signal(SIGTERM);
  host->signal(SIGTERM);
  client->wait(10s);
  host->wait(10s);
  return ok ? secs : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> one, all;
  for (int i = 0; i < kRuns; i++) {
    one.push_back(connectSeconds(1));
    all.push_back(connectSeconds(kSlots));
    fmt::print("run {}: 1 slot {:.3f} s, {} slots {:.3f} s\n", i + 1, one.back(), kSlots,
               all.back());
  }
  double base = median(one), q = median(all);
  double stagger = std::chrono::duration<double>(kStagger * (kSlots - 1)).count();
  fmt::print("connect time, median of {} runs\n", kRuns);
  fmt::print("  baseline (1 slot):        {:.3f} s\n", base);
  fmt::print("  quillon ({} slots):        {:.3f} s\n", kSlots, q);
  fmt::print("  start stagger of {} slots: {:.3f} s\n", kSlots, stagger);
  fmt::print("  beyond baseline+stagger:  {:.3f} s\n", q - base - stagger);
  fmt::print("  ratio {} slots / (baseline+stagger): {:.2f}\n", kSlots, q / (base + stagger));
  return 0;
}
