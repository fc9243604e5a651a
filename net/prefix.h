// IP networks (address and prefix length) and the lists of them that settings
// hold.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

// An IPv4 or IPv6 network: an address with its host bits cleared, and a
// prefix length. An IPv4-mapped IPv6 network stays an IPv6 network.
class Prefix {
 public:
  // The network of `addr` with `bits` leading bits; bits beyond the family's
  // width are clamped to it, and an IPv6 scope id is dropped.
  Prefix(const asio::ip::address& addr, int bits);

  // Parses "address/length" strictly: a decimal length without sign or
  // leading zeros, no IPv6 zone. nullopt when the text is not such a prefix.
  static std::optional<Prefix> parse(std::string_view text);

  const asio::ip::address& address() const { return addr_; }
  int bits() const { return bits_; }

  // True when addr is of the same family and its first bits() bits agree.
  // The scope id of an IPv6 address plays no part.
  bool contains(const asio::ip::address& addr) const;

  // "10.0.0.0/8", "fe80::/10", "::ffff:10.0.0.0/104".
  std::string toString() const;

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr_ == b.addr_ && a.bits_ == b.bits_;
  }

 private:
  asio::ip::address addr_;
  int bits_ = 0;
};

// Parses an IP address, accepting an IPv6 zone ("fe80::1%eth0"; a zone
// holding a "/" is refused). The zone is dropped and an IPv4-mapped IPv6
// address becomes the IPv4 address.
std::optional<asio::ip::address> parseBareAddress(std::string_view text);

struct ParsedPrefixes {
  std::vector<Prefix> prefixes;
  Error err;
};

// Parses a list of networks in order. Each entry, trimmed of white space, is
// a prefix "a.b.c.d/n" or "x::y/n" (stored masked), or a bare address (stored
// as the single-address network /32 or /128, unmapped and without zone).
// Blank entries are skipped. The first malformed entry fails the whole list
// with `"<entry>" is neither a CIDR nor an IP address`.
ParsedPrefixes parsePrefixes(const std::vector<std::string>& entries);

// parsePrefixes for tables built into the program: a malformed entry is a
// defect, reported on standard error before the process aborts.
std::vector<Prefix> mustPrefixes(const std::vector<std::string>& entries);

}  // namespace quillon
