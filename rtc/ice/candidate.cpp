/*
 * Converts ICE candidates between the struct and the SDP "candidate:" attribute text, and computes
 * candidate priorities. Parsing splits the text on spaces and checks the eight fixed fields in
 * order: foundation, component, transport, priority, address, port, the literal "typ", then the
 * type. It then reads name/value extension pairs, and toString writes the same layout back.
 * Helpers in the unnamed namespace split the text, parse whole-string numbers, check foundation
 * characters and parse literal addresses.
 */
#include "rtc/ice/candidate.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace quillon::rtc::ice {
namespace {

// Splits on the space character only, collapsing runs and dropping leading and trailing spaces, so
// a tab stays inside a field. Example: " a  b " gives ["a", "b"]. The views point into s, so s
// must outlive the result.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only if all of s is a number that fits T. "12x" and "" fail, "70000" fails for a
// uint16_t (out of range), and "-1" fails for an unsigned T.
template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The foundation may hold only letters, digits, '+' and '/'. The cast keeps isalnum defined for
// bytes above 127.
bool iceChars(std::string_view s) {
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

// Only literal IPv4 or IPv6 addresses are accepted. A hostname gets an error, and names ending in
// ".local" get their own message.
Error parseAddress(std::string_view s, asio::ip::address& out) {
  std::error_code ec;
  out = asio::ip::make_address(std::string(s), ec);
  if (ec) {
    if (s.ends_with(".local"))
      return errorf("candidate address {} is an mDNS name, which is not supported", s);
    return errorf("candidate address {} is not an IP address", s);
  }
  return {};
}

}  // namespace

std::string_view toString(CandidateType t) {
  switch (t) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  // Reached only for a value outside the enum.
  return "host";
}

std::string_view toString(Protocol p) {
  return p == Protocol::udp ? "udp" : "tcp";
}

std::string_view toString(TcpType t) {
  switch (t) {
    case TcpType::active:
      return "active";
    case TcpType::passive:
      return "passive";
    case TcpType::so:
      return "so";
    case TcpType::none:
      break;
  }
  // TcpType::none has no text, and Candidate::toString never prints it.
  return "";
}

// These values fill the top byte of candidatePriority, so the type outranks any local preference:
// host above prflx above srflx above relay.
uint32_t typePreference(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return 126;
    case CandidateType::prflx:
      return 110;
    case CandidateType::srflx:
      return 100;
    case CandidateType::relay:
      return 0;
  }
  return 0;
}

uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint16_t component) {
  // Worked example: host, local preference 65535, component 1 gives (126<<24) + (65535<<8) + 255 =
  // 2130706431. Component 256, the largest parse accepts, adds 0.
  return (typePreference(type) << 24) + (uint32_t(localPreference) << 8) + (256u - component);
}

std::string Candidate::toString() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                              ice::toString(protocol), priority, address.to_string(), port,
                              ice::toString(type));
  // raddr and rport are written only when hasRelated is set, so a relatedPort without a related
  // address is left out.
  if (hasRelated) s += fmt::format(" raddr {} rport {}", relatedAddress.to_string(), relatedPort);
  if (protocol == Protocol::tcp && tcpType != TcpType::none)
    s += fmt::format(" tcptype {}", ice::toString(tcpType));
  return s;
}

Error Candidate::parse(std::string_view text, Candidate& out) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("a=")) s.remove_prefix(2);
  if (s.starts_with("candidate:")) s.remove_prefix(10);
  auto f = fields(s);
  // The first eight fields are fixed and all required; extensions start at index 8.
  if (f.size() < 8)
    return errorf("candidate {} has {} fields, at least 8 needed", quote(text), f.size());
  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !iceChars(f[0]))
    return errorf("candidate foundation {} is not valid", quote(f[0]));
  c.foundation = std::string(f[0]);
  // The 1..256 range keeps the (256 - component) term of candidatePriority from going below zero.
  if (!number(f[1], c.component) || c.component < 1 || c.component > 256)
    return errorf("candidate component {} is not valid", quote(f[1]));
  // Transport is matched case-insensitively, while "typ" and the type names must be lowercase.
  std::string proto = toLower(f[2]);
  if (proto == "udp")
    c.protocol = Protocol::udp;
  else if (proto == "tcp")
    c.protocol = Protocol::tcp;
  else
    return errorf("candidate transport {} is not supported", quote(f[2]));
  if (!number(f[3], c.priority)) return errorf("candidate priority {} is not valid", quote(f[3]));
  if (Error err = parseAddress(f[4], c.address)) return err;
  if (!number(f[5], c.port)) return errorf("candidate port {} is not valid", quote(f[5]));
  if (f[6] != "typ") return errorf("candidate has {} where \"typ\" belongs", quote(f[6]));
  if (f[7] == "host")
    c.type = CandidateType::host;
  else if (f[7] == "srflx")
    c.type = CandidateType::srflx;
  else if (f[7] == "prflx")
    c.type = CandidateType::prflx;
  else if (f[7] == "relay")
    c.type = CandidateType::relay;
  else
    return errorf("candidate type {} is not known", quote(f[7]));

  // Extension attributes come in name/value pairs.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    // Unknown names are skipped together with their value. A repeated name keeps its last value. A
    // trailing name with no value is left to the check after the loop.
    std::string_view name = f[i], value = f[i + 1];
    if (name == "raddr") {
      if (Error err = parseAddress(value, c.relatedAddress)) return errorf("raddr: {}", err);
      c.hasRelated = true;
    } else if (name == "rport") {
      // rport sets relatedPort but not hasRelated; only raddr marks the related address as
      // present.
      if (!number(value, c.relatedPort))
        return errorf("candidate rport {} is not valid", quote(value));
    } else if (name == "tcptype") {
      if (value == "active")
        c.tcpType = TcpType::active;
      else if (value == "passive")
        c.tcpType = TcpType::passive;
      else if (value == "so")
        c.tcpType = TcpType::so;
      else
        return errorf("candidate tcptype {} is not known", quote(value));
    }
  }
  // This runs after the loop, so any earlier field error is reported first. An odd count, e.g. 9
  // fields, means the last name has no value.
  if (f.size() % 2) return errorf("candidate extension {} has no value", quote(f.back()));
  // tcptype must be present exactly when the transport is TCP.
  if (c.protocol == Protocol::tcp && c.tcpType == TcpType::none)
    return errorf("TCP candidate without tcptype");
  if (c.protocol == Protocol::udp && c.tcpType != TcpType::none)
    return errorf("UDP candidate with a tcptype");
  // On every error path out is left unchanged.
  out = std::move(c);
  return {};
}

// The related address and port are compared only when hasRelated is set, so two candidates that
// differ only in an unused relatedPort are equal.
bool Candidate::operator==(const Candidate& o) const {
  return foundation == o.foundation && component == o.component && protocol == o.protocol &&
         priority == o.priority && address == o.address && port == o.port && type == o.type &&
         hasRelated == o.hasRelated &&
         (!hasRelated || (relatedAddress == o.relatedAddress && relatedPort == o.relatedPort)) &&
         tcpType == o.tcpType;
}

}  // namespace quillon::rtc::ice
