// Finding the socket of an accepted TCP connection by its two endpoints, and
// telling whether its peer has gone, for servers whose HTTP library hides both.
#pragma once

#include <string>

namespace quillon::net {

// The descriptor of this process's TCP socket whose local and remote
// endpoints are the given numeric addresses and ports (in the form
// getnameinfo's NI_NUMERICHOST gives), or -1 when there is none. The
// descriptor stays owned by whoever opened it.
int findConnectedSocket(const std::string& localIP, int localPort, const std::string& remoteIP,
                        int remotePort);

// True when the peer of a connected socket has closed or reset it: it sent
// its end (FIN) or the connection failed. Does not wait and reads nothing.
bool peerClosed(int fd);

}  // namespace quillon::net
