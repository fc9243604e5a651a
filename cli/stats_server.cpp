/*
 * Runs a small HTTP server on its own thread that answers /stats with the App's statistics as
 * JSON. The returned closure holds the server and the thread through shared pointers, so both live
 * until it runs; running it closes the server and joins the thread.
 */
#include "cli/stats_server.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "cli/console.h"
#include "core/stats/snapshot.h"
#include "http/server.h"

namespace quillon::cli {

std::function<void()> serveStats(App& app, const std::string& addr) {
  auto srv = std::make_shared<http::Server>();
  // A client that sends nothing for 5 seconds is dropped.
  srv->routes().set_read_timeout(5, 0);
  // Every method is answered on /stats; every other path is not found.
  srv->routes().set_pre_routing_handler(
      [&app](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/stats") {
          res.status = 200;
          res.set_content(encodeStats(app.Stats()) + "\n", "application/json");
        } else {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      });

  std::string host;
  int port = 0;
  Error err = http::splitHostPort(addr, &host, &port);
  if (!err) err = srv->bind(host, port);
  if (err) {
    stdLog(fmt::format("stats endpoint on {} failed: {}", addr, err));
    return [] {};
  }
  std::string shown = host.empty() ? "0.0.0.0" : host;
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  stdLog(fmt::format("stats endpoint on http://{}:{}/stats", shown, srv->port()));

  auto task = std::make_shared<std::thread>([srv] {
    if (Error e = srv->serve()) stdLog(fmt::format("stats endpoint stopped: {}", e));
  });
  return [srv, task] {
    srv->close();
    if (task->joinable()) task->join();
  };
}

}  // namespace quillon::cli
