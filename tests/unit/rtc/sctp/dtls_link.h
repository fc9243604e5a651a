// Two DTLS transports connected over an in-memory pipe, for the layers above.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "rtc/dtls/dtls_transport.h"
#include "tests/support/packet_pipe.h"

namespace quillon::rtc {

struct DtlsLink {
  // Blocks in the constructor for up to 10 s until both sides report Connected. Each side is
  // started with the other's certificate fingerprint, and a is the client while b is the server.
  explicit DtlsLink(testing::PipeOptions opt = {}) : pipe(opt) {
    auto ca = Certificate::generate(), cb = Certificate::generate();
    a = DtlsTransport::create(pipe.a(), ca);
    b = DtlsTransport::create(pipe.b(), cb);
    auto note = [this](DtlsState) {
      // Taking mu before notifying prevents a wakeup from slipping between the wait's predicate
      // check and its sleep.
      std::lock_guard lk(mu);
      cv.notify_all();
    };
    a->start(DtlsRole::Client, {"sha-256", cb->fingerprint()},
             [note](DtlsState s, Error) { note(s); });
    b->start(DtlsRole::Server, {"sha-256", ca->fingerprint()},
             [note](DtlsState s, Error) { note(s); });
    std::unique_lock lk(mu);
    bool up = cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return a->state() == DtlsState::Connected && b->state() == DtlsState::Connected;
    });
    EXPECT_TRUE(up) << "DTLS did not connect";
  }

  // pipe is declared first, so it is destroyed after both transports that use it.
  testing::PacketPipe pipe;
  std::shared_ptr<DtlsTransport> a, b;
  std::mutex mu;
  std::condition_variable cv;
};

}  // namespace quillon::rtc
