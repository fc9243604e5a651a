// A small HTTP/1.1 server on cpp-httplib: bind first (so the caller learns
// about a busy port at once), then serve on a task of the caller's choosing.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>

#include "base/error.h"

namespace quillon::http {

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Route registration and settings of the underlying server.
  httplib::Server& routes() { return srv_; }

  // Serves each connection on a task of its own, with at most n such tasks
  // (further connections wait for one to end); idle tasks end after a while.
  // For servers that hold requests open (long polls). Call before serve().
  void setMaxThreads(size_t n);

  // Binds host:port (port 0 picks a free one).
  Error bind(const std::string& host, int port);
  // The bound port, once bind() has succeeded.
  int port() const { return port_; }
  // Serves until close(); returns an error if serving ended for any other reason.
  Error serve();
  // Stops serving: closes the listener and the open connections.
  void close();
  bool closed() const { return closed_; }

 private:
  void stopWhenRunning();

  httplib::Server srv_;
  int port_ = -1;
  int listenFd_ = -1;  // the listening socket, owned by srv_
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> returned_{false};
};

// Splits "host:port" (IPv6 hosts in brackets); an empty host means all addresses.
Error splitHostPort(const std::string& addr, std::string* host, int* port);

}  // namespace quillon::http
