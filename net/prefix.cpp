#include "net/prefix.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace quillon {
namespace {

template <class Bytes>
void maskBytes(Bytes& b, int bits) {
  for (size_t i = 0; i < b.size(); i++) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
}

std::optional<asio::ip::address> parseAddressNoZone(std::string_view text) {
  // The parsers below read C strings: a NUL would end the text early.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::error_code ec;
  if (s.find(':') != std::string::npos) {
    // asio would read a "%zone" suffix itself; a zone is handled by the caller.
    if (s.find('%') != std::string::npos) return std::nullopt;
    auto v6 = asio::ip::make_address_v6(s, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  auto v4 = asio::ip::make_address_v4(s, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

// A prefix length: decimal digits, no sign, no leading zero (except "0").
std::optional<int> parseBits(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Prefix::Prefix(const asio::ip::address& addr, int bits) {
  if (addr.is_v4()) {
    bits_ = std::clamp(bits, 0, 32);
    auto b = addr.to_v4().to_bytes();
    maskBytes(b, bits_);
    addr_ = asio::ip::address_v4(b);
  } else {
    bits_ = std::clamp(bits, 0, 128);
    auto b = addr.to_v6().to_bytes();
    maskBytes(b, bits_);
    addr_ = asio::ip::address_v6(b);
  }
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddressNoZone(text.substr(0, slash));
  auto bits = parseBits(text.substr(slash + 1));
  if (!addr || !bits || *bits > (addr->is_v4() ? 32 : 128)) return std::nullopt;
  return Prefix(*addr, *bits);
}

bool Prefix::contains(const asio::ip::address& addr) const {
  // Masking addr the same way leaves this prefix exactly when the leading bits agree.
  return addr.is_v4() == addr_.is_v4() && Prefix(addr, bits_) == *this;
}

std::string Prefix::toString() const {
  return addr_.to_string() + "/" + std::to_string(bits_);
}

std::optional<asio::ip::address> parseBareAddress(std::string_view text) {
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // A zone belongs to an IPv6 address and names an interface. A "/" in it
    // means a prefix with a zone ("fe80::1%eth0/64"), which is refused rather
    // than read as the single address fe80::1.
    std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || zone.find('/') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  auto addr = parseAddressNoZone(text);
  if (!addr) return std::nullopt;
  if (addr->is_v6() && addr->to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, addr->to_v6()));
  }
  return addr;
}

ParsedPrefixes parsePrefixes(const std::vector<std::string>& entries) {
  ParsedPrefixes out;
  for (const auto& entry : entries) {
    std::string_view e = trimSpace(entry);
    if (e.empty()) continue;
    if (auto p = Prefix::parse(e)) {
      out.prefixes.push_back(*p);
    } else if (auto a = parseBareAddress(e)) {
      out.prefixes.emplace_back(*a, a->is_v4() ? 32 : 128);
    } else {
      return {{}, errorf("{} is neither a CIDR nor an IP address", quote(e))};
    }
  }
  return out;
}

std::vector<Prefix> mustPrefixes(const std::vector<std::string>& entries) {
  auto [prefixes, err] = parsePrefixes(entries);
  if (err) {
    std::fprintf(stderr, "mustPrefixes: %s\n", err.message().c_str());
    std::abort();
  }
  return prefixes;
}

}  // namespace quillon
