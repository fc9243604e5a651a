// The process-wide usrsctp instance: started on first use, with every
// association in AF_CONN mode identified by a number that leads back to its
// transport.
#pragma once

#include <cstdint>
#include <functional>

struct socket;

namespace quillon::rtc {

class SctpTransport;

namespace usrsctp_stack {

// Starts usrsctp once and registers t under a fresh id. Until detach(id)
// returns, usrsctp's calls for id reach t (and detach waits for a call that
// is under way).
uintptr_t attach(SctpTransport* t);
void detach(uintptr_t id);
// The socket upcall; its argument is the id.
void upcall(struct socket* sock, void* arg, int flags);
// Runs fn with the process-wide initial congestion window set to `packets`,
// so that an association created inside fn starts with it.
void withInitialCwnd(uint32_t packets, const std::function<void()>& fn);

}  // namespace usrsctp_stack
}  // namespace quillon::rtc
