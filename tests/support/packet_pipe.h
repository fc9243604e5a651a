// An in-memory link between two PacketTransports, for testing the layers that
// sit on top of ICE without any sockets.
//
// Each direction has its own queue and delivery task, so a send never calls
// into the receiving side. The link can drop and reorder packets (seeded, so a
// failing run can be repeated) and drops packets when its queue is full, as a
// UDP socket buffer would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "rtc/transport.h"

namespace quillon::testing {

struct PipeOptions {
  double loss = 0;     // probability that a packet is dropped
  double reorder = 0;  // probability that a packet is held back behind the next one
  uint32_t seed = 1;
  size_t queueLimit = 4096;  // packets in flight per direction before tail drop
};

class PacketPipe {
 public:
  class End final : public rtc::PacketTransport {
   public:
    bool send(rtc::Bytes packet) override { return out_->push(packet); }
    uint64_t sentPackets() const { return out_->accepted(); }

   private:
    friend class PacketPipe;
    struct Direction;
    Direction* out_ = nullptr;
    void receive(const std::vector<uint8_t>& p) { deliver(p); }
  };

  explicit PacketPipe(PipeOptions opt = {})
      : ab_(opt, opt.seed, &b_), ba_(opt, opt.seed * 7919 + 1, &a_) {
    a_.out_ = &ab_;
    b_.out_ = &ba_;
    ab_.start();
    ba_.start();
  }
  ~PacketPipe() {
    ab_.stop();
    ba_.stop();
  }
  PacketPipe(const PacketPipe&) = delete;
  PacketPipe& operator=(const PacketPipe&) = delete;

  End& a() { return a_; }
  End& b() { return b_; }

  // Cuts the link: every later packet in either direction is dropped.
  void cut() {
    ab_.setCut(true);
    ba_.setCut(true);
  }

 private:
  struct End::Direction {
    Direction(const PipeOptions& o, uint32_t seed, End* dst) : opt(o), rng(seed), to(dst) {}

    void start() {
      worker = std::thread([this] { run(); });
    }
    void stop() {
      {
        std::lock_guard lk(mu);
        stopped = true;
      }
      cv.notify_all();
      if (worker.joinable()) worker.join();
    }
    void setCut(bool c) {
      std::lock_guard lk(mu);
      cut = c;
    }
    uint64_t accepted() const {
      std::lock_guard lk(mu);
      return count;
    }

    bool push(rtc::Bytes p) {
      bool wake;
      {
        std::lock_guard lk(mu);
        if (stopped) return false;
        if (cut || q.size() >= opt.queueLimit || chance(opt.loss)) return true;
        ++count;
        wake = q.empty();
        q.emplace_back(p.begin(), p.end());
        if (q.size() >= 2 && chance(opt.reorder)) std::swap(q[q.size() - 1], q[q.size() - 2]);
      }
      if (wake) cv.notify_one();
      return true;
    }

    // Takes the whole queue at a time, so a busy link costs one wake-up per
    // batch rather than one per packet.
    void run() {
      std::deque<std::vector<uint8_t>> batch;
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stopped || !q.empty(); });
        if (stopped) return;
        batch.swap(q);
        lk.unlock();
        for (auto& p : batch) to->receive(p);
        batch.clear();
        lk.lock();
      }
    }

    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    PipeOptions opt;
    std::mt19937 rng;
    End* to;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    uint64_t count = 0;
    bool stopped = false;
    bool cut = false;
    std::thread worker;
  };

  End a_, b_;
  End::Direction ab_, ba_;
};

}  // namespace quillon::testing
