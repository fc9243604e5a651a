// An in-process HTTP server on loopback that answers whatever the test says
// and records what it was asked.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace quillon::testing {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;
};

class StubServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit StubServer(Handler h = nullptr) : handler_(std::move(h)) {
    auto serveOne = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lk(mu_);
        requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
        h = handler_;
      }
      if (h) h(req, res);
    };
    srv_.setMaxThreads(64);
    srv_.routes().Get(".*", serveOne);
    srv_.routes().Post(".*", serveOne);
    if (srv_.bind("127.0.0.1", 0)) throw std::runtime_error("stub server: bind failed");
    thread_ = std::thread([this] { srv_.serve(); });
  }
  ~StubServer() {
    srv_.close();
    thread_.join();
  }

  void setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }

  // A handler answering every request with the same status, body and headers.
  static Handler answer(int status, std::string body = "", httplib::Headers headers = {}) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      if (!body.empty()) res.set_content(body, "text/plain");
    };
  }

 private:
  http::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

}  // namespace quillon::testing
