// The text forms the system's messages use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillon {

// A duration in the compact unit form: 0s, 250µs, 1.5ms, 500ms, 1.5s, 2m3.25s,
// 10m0s, 1h2m3s; negative durations carry a leading "-".
std::string formatDuration(Duration d);

// Reads the compact unit form back: a sequence of decimal numbers, each with a
// unit (ns, us, µs, ms, s, m, h), such as "25s", "1m30s", "1.5h"; "0" alone is zero.
Error parseDuration(std::string_view s, Duration* out);

// d rounded to a multiple of m, halves away from zero (m <= 0 leaves d as is).
Duration roundDuration(Duration d, Duration m);

// The text in double quotes with backslash escapes, printable Unicode kept.
std::string quote(std::string_view s);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in local
// time with its offset (+hh:mm), or in UTC with "Z".
std::string formatRFC3339Nano(WallTime t, bool utc = false);
// As above for a time stored as Unix nanoseconds, 0 meaning never, which
// prints as the zero time "0001-01-01T00:00:00Z".
std::string formatRFC3339NanoOrZero(int64_t unixNanos, bool utc = false);

// "2006/01/02 15:04:05 " in local time: the prefix of console log lines.
std::string logTimestamp(WallTime t);

// Decodes the UTF-8 character at the start of s into *r and returns its
// length, or returns 0 when s is empty or does not start with a valid
// character (a stray, overlong, surrogate or out-of-range sequence).
size_t decodeUtf8(std::string_view s, char32_t* r);
// White space as Unicode defines it (ASCII blanks, NEL, NBSP, the U+2000
// spaces, line and paragraph separators, ...).
bool isUnicodeSpace(char32_t r);

// Trims white space (ASCII and Unicode) at both ends.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);

}  // namespace quillon
