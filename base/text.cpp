/*
 * Produces and reads the text forms used in messages: compact durations, quoted strings, RFC 3339
 * and log timestamps, and trimmed or lower-cased text. formatDuration fills a stack buffer from
 * its end, and fmtFrac and fmtInt each take the current write index and give back the new one.
 * quote and trimSpace walk UTF-8 with decodeUtf8, whose 0 result marks an invalid byte. quote asks
 * isPrintable, a scan of the sorted kUnprintable ranges, whether a character may be copied as it
 * is.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

namespace quillon {
namespace {

// Writes the fraction of v / 10^prec into buf (ending before w), without
// trailing zeros and without the point when the fraction is zero. Returns the
// new start and v / 10^prec.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Digits come lowest first, and print stays false through trailing zeros: 1,500,000 with prec 6
  // writes "5" and "." and returns v = 1.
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

// Zero needs its own branch because the loop would write no digit for it.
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
  // Negating in unsigned arithmetic also gives the magnitude of the most negative value without
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t second = 1'000'000'000;
  // The unit follows the size: under 1000 it is plain ns, under 1e6 it is µs with three fraction
  // digits, and otherwise ms with six; 1,500,000 gives "1.5ms".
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
    // Seconds carry nine fraction digits, and then whole minutes and hours are split off:
    // 123,250,000,000 ns gives "3.25s", then v = 2 adds "2m", so "2m3.25s".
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
  // Even the most negative duration needs only 25 characters, which fits the 32-byte buffer.
  return std::string(buf + w, sizeof buf - w);
}

// Reads pairs of a number (digits and dots) and a unit (what follows up to the next digit or dot),
// summing nanoseconds as a double: "1m30s" gives 60e9 + 30e9 = 90e9.
Error parseDuration(std::string_view s, Duration* out) {
  static const std::map<std::string, double> units = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  if (s == "0") {
    *out = Duration::zero();
    return {};
  }
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t numEnd = i;
    while (numEnd < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[numEnd])) || s[numEnd] == '.')) {
      ++numEnd;
    }
    size_t unitEnd = numEnd;
    while (unitEnd < s.size() && !std::isdigit(static_cast<unsigned char>(s[unitEnd])) &&
           s[unitEnd] != '.') {
      ++unitEnd;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + numEnd, v);
    auto unit = units.find(std::string(s.substr(numEnd, unitEnd - numEnd)));
    // Rejected pieces: no number ("-1s", "s5"), a number from_chars cannot read to its end
    // ("1.2.3"), or a missing or unknown unit ("5").
    if (numEnd == i || ec != std::errc() || p != s.data() + numEnd || unit == units.end()) {
      return errorf("time: invalid duration {}", quote(s));
    }
    total += v * unit->second;
    i = unitEnd;
  }
  // An empty s skips the loop and fails here; the bound keeps the cast within int64_t, and the
  // cast drops any fraction of a nanosecond.
  if (s.empty() || total > 9.2e18) return errorf("time: invalid duration {}", quote(s));
  *out = Duration(static_cast<int64_t>(total));
  return {};
}

// Rounds by the remainder: with m = 4, 7 leaves r = 3 and goes up to 8, 6 is an exact half and
// also goes to 8, and 5 goes down to 4.
Duration roundDuration(Duration d, Duration m) {
  const int64_t v = d.count(), mm = m.count();
  if (mm <= 0) return d;
  // Compared as unsigned so that 2r cannot overflow.
  auto lessThanHalf = [mm](int64_t r) {
    return static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(mm);
  };
  int64_t r = v % mm;
  int64_t out;
  // % gives a non-positive remainder here, so it is negated and the rule is mirrored: -7 becomes
  // -8; results beyond the int64_t range clamp to min or max.
  if (v < 0) {
    r = -r;
    if (lessThanHalf(r)) return Duration(v + r);
    if (__builtin_sub_overflow(v, mm - r, &out)) return Duration::min();
    return Duration(out);
  }
  if (lessThanHalf(r)) return Duration(v - r);
  if (__builtin_add_overflow(v, mm - r, &out)) return Duration::max();
  return Duration(out);
}

// The lead byte sets the length and the first payload bits; each following byte must be 10xxxxxx
// and adds six bits.
size_t decodeUtf8(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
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
  // min rejects overlong forms, such as C0 80, which would give 0 in two bytes.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *out = r;
  return len;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// Code points that are not printable although they lie in the assigned
// blocks: controls, format characters, separators other than the ASCII space,
// private use, non-characters and the unassigned planes. Sorted.
constexpr RuneRange kUnprintable[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},    {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},    {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},    {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},    {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},    {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0x323b0, 0xe00ff}, {0xe01f0, 0x10ffff},
};

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space. Code points left unassigned inside otherwise assigned
// blocks count as printable here.
bool isPrintable(char32_t r) {
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xxFFFE and U+xxFFFF
  // Relies on the sort: an r below a range's lo is also below every later range, so it is
  // printable; an r inside a range is not.
  for (const auto& range : kUnprintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace

// A byte that starts no valid character is written as \xNN and only that one byte is skipped, so
// decoding picks up again at the next byte.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeUtf8(s, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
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
  // Division truncates toward zero, so times before 1970 are moved to floored seconds: ns = -1
  // gives secs = -1 and frac = 999999999.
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
  // A local zone at offset zero also prints "Z"; off = -19800 prints "-05:30", since 19800 / 3600
  // = 5 and (19800 % 3600) / 60 = 30.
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
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Returns a view into s and trims whole characters only; an invalid byte at either end stops the
// trim on that side.
std::string_view trimSpace(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    size_t n = decodeUtf8(s, &r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Back up to the first byte of the last character.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a UTF-8 character has: for a
    // trailing C2 A0 (NBSP), start moves back one byte to C2.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      start--;
    }
    std::string_view last = s.substr(start);
    // A tail that is not exactly one valid character is left in place.
    if (decodeUtf8(last, &r) != last.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(last.size());
  }
  return s;
}

// Only ASCII A-Z change; every other byte, including multibyte UTF-8, is copied as it is.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillon
