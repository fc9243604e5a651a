/*
 * Scans this process's open descriptors under /proc/self/fd and returns the first whose local and
 * peer addresses, read by getsockname and getpeername and rendered numerically by getnameinfo,
 * equal the given values. peerClosed then polls such a socket without waiting. Neither keeps state
 * or takes a descriptor.
 */
#include "net/connection_probe.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace quillon::net {

namespace {

// The numeric host and port of a socket address; false for non-IP families.
bool hostAndPort(const sockaddr_storage& sa, socklen_t len, std::string* host, int* port) {
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return false;
  char h[NI_MAXHOST], p[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  *host = h;
  // On a parse failure *port keeps the caller's value; endpointIs starts it at -1, which no port
  // matches.
  std::from_chars(p, p + std::strlen(p), *port);
  return true;
}

bool endpointIs(int fd, bool peer, const std::string& ip, int port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string host;
  int got = -1;
  return rc == 0 && hostAndPort(sa, len, &host, &got) && got == port && host == ip;
}

}  // namespace

int findConnectedSocket(const std::string& localIP, int localPort, const std::string& remoteIP,
                        int remotePort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = -1;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
    // Skips "." and "..", any name that is not wholly a number, and the descriptor open for this
    // scan itself.
    if (ec != std::errc() || *end != '\0' || fd == ::dirfd(dir)) continue;
    if (endpointIs(fd, false, localIP, localPort) && endpointIs(fd, true, remoteIP, remotePort)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool peerClosed(int fd) {
  // A zero timeout makes poll return at once; POLLRDHUP reports the peer's FIN even while unread
  // data waits.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace quillon::net
