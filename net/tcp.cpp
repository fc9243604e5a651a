/*
 * Blocking TCP connections and listeners built on non-blocking sockets: each read, write, connect
 * or accept tries the call without waiting and, on EAGAIN or EINPROGRESS, parks in ppoll through
 * pollUntil until the descriptor is ready or the deadline passes. Deadlines live in atomic fields
 * as steady-clock nanoseconds, so another thread can set them while a call runs. close() only sets
 * closed_ and shuts the socket down, which wakes every ppoll on it; the descriptor itself is
 * released in the destructor.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillon::net {

const Error errEOF = newError("EOF");
const Error errClosed = newError("use of closed network connection");
const Error errTimeout = newError("i/o timeout");

namespace {

// Encodes an optional deadline for the atomic fields, where 0 means none; a time whose count is
// exactly 0 is stored as 1 so it still reads back as a deadline, one nanosecond later.
int64_t toNanos(std::optional<SteadyTime> at) {
  if (!at) return 0;
  int64_t n = at->time_since_epoch().count();
  return n == 0 ? 1 : n;
}

std::optional<SteadyTime> fromNanos(int64_t n) {
  if (n == 0) return std::nullopt;
  return SteadyTime(SteadyClock::duration(n));
}

// Waits for events on the descriptors until the deadline: 0 when one is
// ready, ETIMEDOUT when the deadline passed.
int pollUntil(pollfd* fds, nfds_t n, std::optional<SteadyTime> deadline) {
  // The time left is recomputed on each pass, so a ppoll cut short by a signal (EINTR) resumes
  // with what remains instead of the full span. Example: 1.5 s left gives tv_sec 1 and tv_nsec
  // 500000000; when ppoll then times out it returns 0, the loop runs again and left <= 0 yields
  // ETIMEDOUT.
  for (;;) {
    timespec ts{}, *tsp = nullptr;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      if (left <= Duration::zero()) return ETIMEDOUT;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    int r = ppoll(fds, n, tsp, nullptr);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

// Formats an address with its port; any family other than AF_INET6 is read as sockaddr_in, and
// IPv6 hosts are bracketed, e.g. "[::1]:443".
std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Both helpers give an empty string when the system call fails, e.g. getpeername on a socket that
// is not connected.
std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Splits "host:port" and "[v6]:port".
Error splitHostPort(const std::string& address, std::string* host, std::string* port) {
  // rfind takes the last colon, so "[::1]:80" splits into "[::1]" and "80" and the brackets are
  // then stripped; an unbracketed "::1:80" leaves colons in the host and is rejected. ":80" gives
  // an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return errorf("address {}: missing port in address", address);
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return errorf("address {}: too many colons in address", address);
  }
  // "host:" has a colon but nothing after it.
  if (port->empty()) return errorf("address {}: missing port in address", address);
  return {};
}

// Owns the getaddrinfo result so every return path of dial and listen frees it.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

Error resolve(const std::string& address, bool passive, AddrInfoList* out) {
  std::string host, port;
  if (Error err = splitHostPort(address, &host, &port)) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // A null host with AI_PASSIVE resolves to the wildcard address for listening; without it,
  // getaddrinfo yields the loopback address. AF_UNSPEC lets both IPv4 and IPv6 entries come back.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->head);
  if (rc != 0) return errorf("lookup {}: {}", address, gai_strerror(rc));
  return {};
}

// Disables Nagle's algorithm so small writes go out at once; a failure is ignored.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Takes ownership of an already connected, non-blocking descriptor; the address strings are
// captured once here.
TcpConn::TcpConn(int fd) : fd_(fd), remote_(peerName(fd)), local_(sockName(fd)) {
  setNoDelay(fd);
}

TcpConn::~TcpConn() {
  ::close(fd_);
}

Error TcpConn::dial(const Context& ctx, const std::string& address, Duration timeout,
                    std::shared_ptr<TcpConn>* out) {
  AddrInfoList addrs;
  if (Error err = resolve(address, false, &addrs)) return errorf("dial tcp {}", err);
  SteadyTime deadline = deadlineAfter(timeout);
  // The eventfd turns the end of ctx into a readable descriptor that ppoll can watch beside the
  // socket; the afterFunc callback writes to it, and stop() is called before wake is closed on
  // each return path.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errorf("dial tcp {}: eventfd: {}", address, std::strerror(errno));
  auto stop = afterFunc(ctx, [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Error last;
  // Addresses are tried in getaddrinfo order under one shared deadline; a socket or connect error
  // moves on to the next, while a timeout or the end of ctx stops the loop.
  for (addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
    std::string target = sockaddrText(ai->ai_addr);
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errorf("dial tcp {}: socket: {}", target, std::strerror(errno));
      continue;
    }
    // The socket is non-blocking, so connect usually reports EINPROGRESS; an immediate 0 skips the
    // poll.
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (rc == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      rc = pollUntil(fds, 2, deadline);
      // The wake descriptor is checked first: if ctx ended, the attempt is abandoned even when the
      // socket became writable in the same ppoll.
      if (rc == 0 && (fds[1].revents & POLLIN)) {
        ::close(fd);
        last = errorf("dial tcp {}: {}", target, ctx.err());
        break;
      }
      // Writability only says the handshake finished; SO_ERROR holds its outcome, 0 or e.g.
      // ECONNREFUSED, which replaces rc.
      if (rc == 0) {
        socklen_t len = sizeof rc;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len);
      }
    }
    if (rc == 0) {
      stop.stop();
      ::close(wake);
      *out = std::make_shared<TcpConn>(fd);
      return {};
    }
    ::close(fd);
    last = rc == ETIMEDOUT ? errorf("dial tcp {}: {}", target, errTimeout)
                           : errorf("dial tcp {}: connect: {}", target, std::strerror(rc));
    if (rc == ETIMEDOUT) break;
  }
  stop.stop();
  ::close(wake);
  // last is empty only when getaddrinfo returned no entries.
  return last ? last : errorf("dial tcp {}: no address", address);
}

// closed_ is checked after ppoll because close() wakes the poll through shutdown; such a wake
// reports errClosed rather than readiness.
Error TcpConn::wait(short events, std::optional<SteadyTime> deadline) {
  pollfd p{fd_, events, 0};
  int rc = pollUntil(&p, 1, deadline);
  if (closed_) return errClosed;
  if (rc == ETIMEDOUT) return errTimeout;
  if (rc != 0) return errorf("poll tcp {}: {}", remote_, std::strerror(rc));
  return {};
}

IOResult TcpConn::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return {0, errClosed};
    // The deadline is loaded on every pass, so one set by another thread applies once the current
    // wait ends.
    auto deadline = fromNanos(readDeadline_);
    if (deadline && SteadyClock::now() >= *deadline) return {0, errTimeout};
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), {}};
    // recv returns 0 both when the peer ends its side and after close() shut the socket down;
    // closed_ tells the two apart.
    if (n == 0) return {0, closed_ ? errClosed : errEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return {0, errClosed};
      return {0, errorf("read tcp {}->{}: {}", local_, remote_, std::strerror(errno))};
    }
    if (Error err = wait(POLLIN, deadline)) return {0, err};
  }
}

IOResult TcpConn::write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // done goes back with every error, so the caller learns how many bytes were handed to the
    // kernel.
    if (closed_) return {done, errClosed};
    auto deadline = fromNanos(writeDeadline_);
    if (deadline && SteadyClock::now() >= *deadline) return {done, errTimeout};
    // MSG_NOSIGNAL turns a send to a peer that has gone into EPIPE instead of SIGPIPE; a partial
    // send advances done and the loop sends the rest.
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return {done, errClosed};
      return {done, errorf("write tcp {}->{}: {}", local_, remote_, std::strerror(errno))};
    }
    if (Error err = wait(POLLOUT, deadline)) return {done, err};
  }
  return {done, {}};
}

void TcpConn::setReadDeadline(std::optional<SteadyTime> at) {
  readDeadline_ = toNanos(at);
}

void TcpConn::setWriteDeadline(std::optional<SteadyTime> at) {
  writeDeadline_ = toNanos(at);
}

void TcpConn::close() {
  // exchange lets only the first call act; shutdown, not close, ends the connection so the
  // descriptor stays valid for calls still blocked on it until the destructor.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

TcpListener::TcpListener(int fd) : fd_(fd), addr_(sockName(fd)) {}

TcpListener::~TcpListener() {
  ::close(fd_);
}

Error TcpListener::listen(const std::string& address, std::shared_ptr<TcpListener>* out) {
  AddrInfoList addrs;
  if (Error err = resolve(address, true, &addrs)) return errorf("listen tcp {}", err);
  // An IPv4 entry is preferred; with none, the first entry, e.g. an IPv6 one, is used.
  addrinfo* pick = addrs.head;
  for (addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (!pick) return errorf("listen tcp {}: no address", address);
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("listen tcp {}: socket: {}", address, std::strerror(errno));
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while old connections on it linger in TIME_WAIT;
  // failure is ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return errorf("listen tcp {}: bind: {}", address, std::strerror(e));
  }
  *out = std::make_shared<TcpListener>(fd);
  return {};
}

Error TcpListener::accept(std::shared_ptr<TcpConn>* out) {
  for (;;) {
    if (closed_) return errClosed;
    // The accepted socket is created non-blocking, as TcpConn's calls require.
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *out = std::make_shared<TcpConn>(fd);
      return {};
    }
    int e = errno;
    // A connection the client dropped before it was accepted (ECONNABORTED) is skipped, and the
    // loop goes on to the next.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (closed_) return errClosed;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return errorf("accept tcp {}: {} ({})", addr_, std::strerror(e), errTimeout);
    }
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return errorf("accept tcp {}: {}", addr_, std::strerror(e));
    }
    // No deadline: only a new connection or close()'s shutdown ends this wait.
    pollfd p{fd_, POLLIN, 0};
    pollUntil(&p, 1, std::nullopt);
  }
}

Error TcpListener::close() {
  // A second close reports errClosed; ENOTCONN from shutdown on a listening socket is not counted
  // as a failure.
  if (closed_.exchange(true)) return errClosed;
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return errorf("close tcp {}: {}", addr_, std::strerror(errno));
  }
  return {};
}

}  // namespace quillon::net
