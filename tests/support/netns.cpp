/*
 * Builds two hosts in fresh network namespaces by running the ip tool: create() adds both
 * namespaces, brings up their loopback, joins them with a veth pair and puts a /24 address on each
 * end. runIn() enters a namespace on a throwaway thread, and the destructor deletes the
 * namespaces, which removes the link with them.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quillon::testing {
namespace {

// Runs an ip(8) command; the arguments are built here from fixed text and
// numbers, never from outside input.
Error ip(const std::string& args) {
  std::string cmd = "ip " + args + " >/dev/null 2>&1";
  // std::system returns nonzero when the shell or ip fails; the command text goes into the error
  // so the failing step is named.
  if (std::system(cmd.c_str()) != 0) return errorf("command failed: {}", cmd);
  return {};
}

}  // namespace

std::string NetnsHosts::unavailableReason() {
  // An empty result means namespaces can be used.
  if (geteuid() != 0) return "network namespaces need root";
  if (std::system("ip netns list >/dev/null 2>&1") != 0)
    return "the ip tool cannot list namespaces";
  return {};
}

Error NetnsHosts::create(int subnet, std::unique_ptr<NetnsHosts>& out) {
  auto h = std::unique_ptr<NetnsHosts>(new NetnsHosts());
  // Process id and subnet in every name keep concurrent test processes and subnets apart: pid 4321
  // with subnet 5 gives namespace qice4321s5a.
  std::string tag = std::to_string(getpid()) + "s" + std::to_string(subnet);
  h->a_ = {"qice" + tag + "a", "qv" + tag + "a",
           asio::ip::make_address("10.77." + std::to_string(subnet) + ".1")};
  h->b_ = {"qice" + tag + "b", "qv" + tag + "b",
           asio::ip::make_address("10.77." + std::to_string(subnet) + ".2")};
  // Both hosts are named before any command runs, so if a step fails the returned h is destroyed
  // and its destructor tries to delete both namespaces.
  for (const Host* x : {&h->a_, &h->b_}) {
    if (Error err = ip("netns add " + x->ns)) return err;
    if (Error err = ip("-n " + x->ns + " link set lo up")) return err;
  }
  // One command makes the veth pair with each end already placed in its namespace.
  if (Error err = ip("link add " + h->a_.dev + " netns " + h->a_.ns + " type veth peer name " +
                     h->b_.dev + " netns " + h->b_.ns))
    return err;
  for (const Host* x : {&h->a_, &h->b_}) {
    if (Error err = ip("-n " + x->ns + " addr add " + x->address.to_string() + "/24 dev " + x->dev))
      return err;
    if (Error err = ip("-n " + x->ns + " link set " + x->dev + " up")) return err;
  }
  out = std::move(h);
  return {};
}

NetnsHosts::~NetnsHosts() {
  // Results are ignored, so a namespace that was never added only makes its del fail.
  for (const Host* x : {&a_, &b_})
    if (!x->ns.empty()) (void)ip("netns del " + x->ns);
}

Error NetnsHosts::runIn(const Host& h, const std::function<void()>& fn) const {
  Error err;
  // setns changes only the calling thread, so a new thread enters the namespace and the caller's
  // thread stays where it was; that state ends with the thread.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + h.ns).c_str(), O_RDONLY | O_CLOEXEC);
    // ip netns add leaves a bind mount under /var/run/netns, and that file is the handle setns
    // takes.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      err = errorf("cannot enter network namespace {}", h.ns);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // err is written only by the thread, and join orders that write before the read below.
  t.join();
  return err;
}

Error NetnsHosts::setLinkUp(const Host& h, bool up) const {
  return ip("-n " + h.ns + " link set " + h.dev + (up ? " up" : " down"));
}

Error NetnsHosts::readdress(bool hostA, const asio::ip::address& to) {
  Host& h = hostA ? a_ : b_;
  // The old address goes before the new one is added; h.address changes only after both steps
  // succeed.
  if (Error err = ip("-n " + h.ns + " addr del " + h.address.to_string() + "/24 dev " + h.dev))
    return err;
  if (Error err = ip("-n " + h.ns + " addr add " + to.to_string() + "/24 dev " + h.dev)) return err;
  h.address = to;
  return {};
}

}  // namespace quillon::testing
