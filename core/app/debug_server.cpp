#include <fstream>
#include <sstream>

#include "base/task.h"
#include "base/text.h"
#include "core/app/app.h"
#include "http/server.h"

namespace quillon {
namespace {

// The number of threads of this process, from the kernel's status file.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

// The debug server shows process internals without any login, so it listens
// on the loopback address only: reach it from elsewhere through an SSH tunnel.
void App::startDebugServer(uint16_t port) {
  auto srv = std::make_unique<http::Server>();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  if (Error err = srv->bind("127.0.0.1", port)) {
    warn("failed to start pprof debug server on {}: {}", addr, err);
    return;
  }
  log("pprof debug port: {}", port);
  srv->routes().Get("/debug/pprof/", [this](const httplib::Request&, httplib::Response& res) {
    WallTime since;
    size_t slots;
    {
      std::lock_guard lk(mu);
      since = startedAt;
      slots = configs.size();
    }
    Duration up = roundDuration(WallClock::now() - since, 1s);
    res.set_content(
        fmt::format("Quillon diagnostics\n"
                    "version: {}\n"
                    "uptime: {}\n"
                    "running tasks: {}\n"
                    "threads: {}\n"
                    "slots: {}\n",
                    buildVersion(), formatDuration(up), wg.count(), threadCount(), slots),
        "text/plain; charset=utf-8");
  });
  http::Server* raw = srv.get();
  {
    std::lock_guard lk(mu);
    pprofSrv = std::move(srv);
  }
  spawn(wg, [this, raw] {
    if (Error err = raw->serve()) warn("pprof debug server stopped: {}", err);
  });
}

}  // namespace quillon
