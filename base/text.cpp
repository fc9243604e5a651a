#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>

namespace quillon {
namespace {

// Writes the fraction of v / 10^prec into buf (ending before w), without
// trailing zeros and without the point when the fraction is zero. Returns the
// new start and v / 10^prec.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t second = 1'000'000'000;
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, v] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w2, v);
  } else {
    buf[--w] = 's';
    auto [w2, v] = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w2, v % 60);
    v /= 60;
    if (v > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, v % 60);
      v /= 60;
      if (v > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, v);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration roundDuration(Duration d, Duration m) {
  int64_t v = d.count(), mm = m.count();
  if (mm <= 0) return d;
  int64_t r = v % mm;
  if (v < 0) {
    r = -r;
    if (r + r < mm) return Duration(v + r);
    if (v - mm + r < v) return Duration(v - mm + r);
    return Duration(INT64_MIN);
  }
  if (r + r < mm) return Duration(v - r);
  if (v + mm - r > v) return Duration(v + mm - r);
  return Duration(INT64_MAX);
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, char32_t* out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t len;
  char32_t r, min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *out = r;
  return len;
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space: control, format, separator (other than ' '), private-use and
// non-character code points are not.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  if (r == 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if ((r >= 0xfdd0 && r <= 0xfdef) || (r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xf0000) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeRune(s, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.data(), n);
        } else if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string formatRFC3339Nano(WallTime t, bool utc) {
  auto ns = unixNanos(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string formatRFC3339NanoOrZero(int64_t unixNanos, bool utc) {
  if (unixNanos == 0) return "0001-01-01T00:00:00Z";
  return formatRFC3339Nano(fromUnixNanos(unixNanos), utc);
}

std::string logTimestamp(WallTime t) {
  time_t tt = WallClock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillon
