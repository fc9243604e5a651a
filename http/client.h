// The shared HTTP client on libcurl.
//
// One Client serves many tasks at once. Its transfers run on a curl multi
// handle driven by a single worker thread, so connections are pooled and
// reused (HTTP/2 streams are multiplexed where the server offers it). Every
// request is bound to a Context: when the context ends, send() returns at once
// with the context's error and the transfer is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillon::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  // The first value of the field, or "" when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The default limit of a response body kept in memory.
inline constexpr size_t kDefaultMaxBody = 16 << 20;

struct Request {
  Context ctx = Context::background();
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // At most this many bytes of the response body are read; a longer body is
  // cut there, the rest is left unread and Response::truncated is set.
  size_t maxBody = kDefaultMaxBody;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;
  // The header fields the request carried (for callers that must know, for
  // example, which token was sent).
  Headers requestHeaders;
};

struct ClientOptions {
  Duration connectTimeout = 10s;  // TCP connect and TLS handshake
  Duration keepAliveIdle = 5s;
  Duration keepAliveInterval = 3s;
  int keepAliveProbes = 3;
  Duration expectContinue = 1s;
  Duration idleConnTimeout = 90s;
  long maxIdleConns = 256;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange. On success *resp holds the answer, whatever its status.
  // A transport failure gives an error "<Method> \"<url>\": <reason>"; when the
  // request's context ends first the error wraps the context's error
  // (errCanceled or errDeadlineExceeded).
  Error send(const Request& req, Response* resp);

  // Closes the pooled connections that carry no request. Requests in flight
  // finish on their connections, which are closed after them.
  void closeIdleConnections();

  class Engine;

 private:
  std::shared_ptr<Engine> engine();

  ClientOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Engine> cur_;
  std::vector<std::shared_ptr<Engine>> retired_;
};

// Escapes s for use inside a URL query: unreserved characters stay, a blank
// becomes "+", everything else %XX.
std::string queryEscape(std::string_view s);

// Checks that url is an absolute http or https URL.
Error parseURL(const std::string& url);

}  // namespace quillon::http
