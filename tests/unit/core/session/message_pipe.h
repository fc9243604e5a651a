// Two ends of an in-memory message link standing in for a detached data
// channel: each write arrives whole at the other end. Closing either end ends
// the link for both.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/datachannel/message_stream.h"

namespace quillon::testing {

class MessagePipe {
  struct Link {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> toA, toB;
    std::vector<std::string> fromA, fromB;  // every message written, in order
    bool closed = false;
  };

 public:
  class End final : public rtc::MessageStream {
   public:
    End(std::shared_ptr<Link> l, bool a) : l_(std::move(l)), a_(a) {}

    rtc::ReadResult read(std::span<uint8_t> buf) override {
      std::unique_lock lk(l_->mu);
      auto& in = a_ ? l_->toA : l_->toB;
      l_->cv.wait(lk, [&] { return !in.empty() || l_->closed; });
      if (in.empty()) return {0, rtc::errEOF};
      if (in.front().size() > buf.size()) return {0, rtc::errShortBuffer};
      size_t n = in.front().size();
      std::memcpy(buf.data(), in.front().data(), n);
      in.pop_front();
      return {n, {}};
    }
    Error write(rtc::Bytes data) override {
      std::lock_guard lk(l_->mu);
      if (l_->closed) return rtc::errClosedPipe;
      std::string m(reinterpret_cast<const char*>(data.data()), data.size());
      (a_ ? l_->toB : l_->toA).push_back(m);
      (a_ ? l_->fromA : l_->fromB).push_back(m);
      l_->cv.notify_all();
      return {};
    }
    void setReadDeadline(std::optional<SteadyTime>) override {}
    void setWriteDeadline(std::optional<SteadyTime>) override {}
    void close() override {
      std::lock_guard lk(l_->mu);
      l_->closed = true;
      l_->cv.notify_all();
    }

    // What this end has written so far.
    std::vector<std::string> written() {
      std::lock_guard lk(l_->mu);
      return a_ ? l_->fromA : l_->fromB;
    }
    bool closed() {
      std::lock_guard lk(l_->mu);
      return l_->closed;
    }

   private:
    std::shared_ptr<Link> l_;
    bool a_;
  };

  static std::pair<std::shared_ptr<End>, std::shared_ptr<End>> make() {
    auto l = std::make_shared<Link>();
    return {std::make_shared<End>(l, true), std::make_shared<End>(l, false)};
  }
};

}  // namespace quillon::testing
