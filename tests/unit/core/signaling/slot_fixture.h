// An App with slots whose signaling server is an in-process stub that
// accepts every send (recording it) and has nothing to deliver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/signaling/signal.h"
#include "tests/unit/core/signaling/log_sink.h"
#include "tests/unit/http/stub_server.h"

namespace quillon::testing {

class SlotFixture : public ::testing::Test {
 protected:
  SlotFixture() {
    app.coreCallback = &log;
    app.logLevel = LogLevel::Debug;
    app.STUNURLs = std::vector<std::string>{};
    app.includeLoopbackICE = true;
    srv.setHandler([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST") {
        res.status = 202;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.status = 204;
      }
    });
  }

  // A slot of `mode` between own and peer (both with their suffix); the
  // client sends the offers.
  std::shared_ptr<Config> slot(const std::string& mode, const std::string& own,
                               const std::string& peer) {
    auto c = std::make_shared<Config>();
    c->app = &app;
    c->Mode = mode;
    c->OfferSender = "client";
    c->ClientID = own;
    c->PeerID = peer;
    c->SigBaseURL = srv.url();
    c->channelName = channelName(mode, own, peer);
    slots_.push_back(c);
    return c;
  }

  // The signals posted to the stub so far, decoded.
  std::vector<Signal> sent() {
    std::vector<Signal> out;
    for (const auto& r : srv.requests()) {
      if (r.method != "POST") continue;
      auto body = nlohmann::json::parse(r.body);
      Signal s;
      EXPECT_FALSE(decodeSignal(body["payload"].dump(), &s));
      out.push_back(s);
    }
    return out;
  }

  static Signal offer(const std::string& from, const std::string& session) {
    Signal s;
    s.Type = "offer";
    s.From = from;
    s.Session = session;
    s.V = 2;
    s.SDP = SessionDescription{"offer", "v=0"};
    return s;
  }

  StubServer srv;  // outlives the App, whose client holds connections to it
  LogSink log;
  App app;
  // Every slot made by slot(): sessions a test leaves behind refer to theirs
  // until the fixture shuts them down.
  std::vector<std::shared_ptr<Config>> slots_;
};

}  // namespace quillon::testing
