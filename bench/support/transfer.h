// Timing of bulk transfers for the benchmarks: wall and CPU seconds of a run,
// and one message stream carried into another.
#pragma once

#include <ctime>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "rtc/datachannel/message_stream.h"

namespace quillon::bench {

struct Timing {
  double wall = 0;
  double cpu = 0;  // all threads of the process: less sensitive to other work on the machine
};

inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
Timing timed(F&& fn) {
  auto start = SteadyClock::now();
  double cpu = cpuSeconds();
  fn();
  return {std::chrono::duration<double>(SteadyClock::now() - start).count(), cpuSeconds() - cpu};
}

// Writes total bytes to out in chunk-sized messages while a reader task takes
// them from in; returns once the reader has them all (or a side failed).
inline Timing transfer(rtc::MessageStream& out, rtc::MessageStream& in, uint64_t total,
                       size_t chunk) {
  return timed([&] {
    std::thread reader([&in, total] {
      std::vector<uint8_t> buf(65536);
      for (uint64_t got = 0; got < total;) {
        rtc::ReadResult r = in.read(buf);
        if (r.err) return;
        got += r.n;
      }
    });
    std::vector<uint8_t> data(chunk, 'x');
    for (uint64_t sent = 0; sent < total; sent += chunk) {
      if (out.write(data)) break;
    }
    reader.join();
  });
}

}  // namespace quillon::bench
