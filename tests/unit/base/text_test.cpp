/*
 * Tests text and time helpers: duration formatting, rounding and parsing, quoting with escapes,
 * RFC 3339 and log timestamps in a chosen local zone, Unicode whitespace trimming, one UTF-8
 * decoding step and ASCII lowercasing. Most tests loop over a table of inputs and expected
 * outputs, printing the input on failure. LocalZone sets the TZ variable for one scope, so
 * zone-dependent output is checked under a fixed offset.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>

namespace quillon {
namespace {

struct DurationCase {
  Duration d;
  const char* want;
};

TEST(Text, FormatDuration) {
  // Below one second the unit is ns, µs or ms with a fraction. From one second up the form is
  // hours, minutes and fractional seconds, as 2min + 3250ms gives 2m3.25s and 1h gives 1h0m0s,
  // with trailing fraction zeros dropped. Negatives get a leading minus, and Duration::min prints
  // its magnitude, one more than max, without overflow.
  const DurationCase cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {250us, "250µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {59s + 999999999ns, "59.999999999s"},
      {1min, "1m0s"},
      {2min + 3250ms, "2m3.25s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {100h, "100h0m0s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {-1ns, "-1ns"},
      {-250us, "-250µs"},
      {-1500ms, "-1.5s"},
      {-(1h + 2min + 3s), "-1h2m3s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
  // The micro sign is U+00B5, two bytes in UTF-8.
  EXPECT_EQ(formatDuration(5us), "5\xc2\xb5s");
}

struct RoundCase {
  Duration d, m, want;
};

TEST(Text, RoundDurationHalvesAwayFromZero) {
  // Rounds d to the nearest multiple of m, with halves moving away from zero. 1234500us by 1ms
  // leaves exactly half of 1ms, so it goes up to 1235ms, and -1234500us goes down to -1235ms. A
  // non-positive m returns d unchanged. A result past the 64-bit range clamps to max or min, so
  // 9e18 by 5e18 gives max instead of 10e18.
  const RoundCase cases[] = {
      {1234600us, 1ms, 1235ms},
      {1234500us, 1ms, 1235ms},
      {1234499us, 1ms, 1234ms},
      {-1234500us, 1ms, -1235ms},
      {-1234499us, 1ms, -1234ms},
      {0s, 1s, 0s},
      {1min, -11s, 1min},
      {1min, 0s, 1min},
      {1min, 1ns, 1min},
      {2min + 10s, 1min, 2min},
      {2min + 30s, 1min, 3min},
      {-2min - 10s, 1min, -2min},
      {-2min - 30s, 1min, -3min},
      {-2min - 50s, 1min, -3min},
      // Results beyond the range saturate.
      {Duration(8'000'000'000'000'000'000), Duration(3'000'000'000'000'000'000),
       Duration(9'000'000'000'000'000'000)},
      {Duration(9'000'000'000'000'000'000), Duration(5'000'000'000'000'000'000), Duration::max()},
      {Duration(-9'000'000'000'000'000'000), Duration(5'000'000'000'000'000'000), Duration::min()},
      {Duration::max(), 1s, Duration::max()},
      {Duration::min(), 1s, Duration::min()},
      // A remainder whose double does not fit in 64 signed bits.
      {Duration((int64_t{3} << 61) - 1), Duration(int64_t{3} << 61), Duration(int64_t{3} << 61)},
  };
  for (const auto& c : cases) {
    // On failure the raw nanosecond counts are printed, since the saturation cases are hard to
    // read as durations.
    EXPECT_EQ(roundDuration(c.d, c.m), c.want) << c.d.count() << " by " << c.m.count();
  }
  // Rounding then formatting gives the compact form: 1234600us rounds to 1235ms and prints as
  // 1.235s.
  EXPECT_EQ(formatDuration(roundDuration(1234600us, 1ms)), "1.235s");
}

struct QuoteCase {
  std::string in;
  const char* want;
};

TEST(Text, QuoteLikePercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"intranet", R"("intranet")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\0\x04\x1b\x7f", 4), R"("\x00\x04\x1b\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xe2\x98", R"("\xe2\x98")"},                  // cut-off sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},                        // format chars
      {"\xee\x80\x80", R"("\ue000")"},                                          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},                                          // non-character
      {"\xd8\x80\xdc\x9c", "\"\\u0600\xdc\x9c\""},  // a format char, then a letter
      {"\xf1\x90\x80\x80", R"("\U00050000")"},      // unassigned plane
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17 is a mark
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Runs the body with the local time zone set to a POSIX TZ rule (no zone
// database needed), restoring the previous zone afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value, or its absence, is kept so the destructor can restore TZ or remove it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read the new TZ before any local-time conversion.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr int64_t kDec15 = 1797309067;  // 2026-12-15T04:31:07Z

// Builds a WallTime from whole seconds plus nanoseconds since the Unix epoch; negative seconds
// give earlier times.
WallTime at(int64_t secs, int64_t nanos = 0) {
  return fromUnixNanos(secs * 1'000'000'000 + nanos);
}

TEST(Text, RFC3339Nano) {
  // true forces UTC with a Z suffix. The fraction drops trailing zeros and disappears when zero,
  // so 120000000ns prints as .12.
  EXPECT_EQ(formatRFC3339Nano(at(kDec15, 123456789), true), "2026-12-15T04:31:07.123456789Z");
  EXPECT_EQ(formatRFC3339Nano(at(kDec15, 120000000), true), "2026-12-15T04:31:07.12Z");
  EXPECT_EQ(formatRFC3339Nano(at(kDec15, 1), true), "2026-12-15T04:31:07.000000001Z");
  EXPECT_EQ(formatRFC3339Nano(at(kDec15), true), "2026-12-15T04:31:07Z");
  EXPECT_EQ(formatRFC3339Nano(at(-1, 500000000), true), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatRFC3339Nano(at(0), true), "1970-01-01T00:00:00Z");
  {
    // POSIX TZ offsets count west as positive, so <+01>-1 is one hour east of UTC and 04:31 shows
    // as 05:31.
    LocalZone z("<+01>-1");
    EXPECT_EQ(formatRFC3339Nano(at(kDec15, 123456789)), "2026-12-15T05:31:07.123456789+01:00");
    EXPECT_EQ(formatRFC3339Nano(at(kDec15)), "2026-12-15T05:31:07+01:00");
    EXPECT_EQ(formatRFC3339Nano(at(kDec15), true), "2026-12-15T04:31:07Z");
  }
  {
    LocalZone z("<-0330>3:30");
    // 3:30 west moves the clock back three and a half hours, and 5000ns keeps six fraction digits
    // after trailing zeros go.
    EXPECT_EQ(formatRFC3339Nano(at(kDec15, 5000)), "2026-12-15T01:01:07.000005-03:30");
  }
  {
    LocalZone z("<+0545>-5:45");
    EXPECT_EQ(formatRFC3339Nano(at(kDec15)), "2026-12-15T10:16:07+05:45");
  }
  {
    LocalZone z("UTC0");
    // A zero offset prints as Z rather than +00:00.
    EXPECT_EQ(formatRFC3339Nano(at(kDec15)), "2026-12-15T04:31:07Z");
  }
}

TEST(Text, RFC3339NanoOrZero) {
  // A count of 0 is the zero time and prints year 1 instead of the epoch, whether or not UTC is
  // forced.
  EXPECT_EQ(formatRFC3339NanoOrZero(0), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339NanoOrZero(0, true), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339NanoOrZero(kDec15 * 1'000'000'000 + 7, true),
            "2026-12-15T04:31:07.000000007Z");
  LocalZone z("<+01>-1");
  EXPECT_EQ(formatRFC3339NanoOrZero(kDec15 * 1'000'000'000), "2026-12-15T05:31:07+01:00");
}

TEST(Text, LogTimestamp) {
  LocalZone z("<+01>-1");
  // Local time is shown with slashes and whole seconds followed by a space; 999999999ns is
  // truncated, not rounded to the next second.
  EXPECT_EQ(logTimestamp(at(1136214245 - 3600, 999999999)), "2006/01/02 15:04:05 ");
  EXPECT_EQ(logTimestamp(at(kDec15)), "2026/12/15 05:31:07 ");
}

TEST(Text, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fx y\t \n", "x y"},
      {"10.0.0.1", "10.0.0.1"},
      {"\xc2\xa0 10.0.0.1\xe3\x80\x80", "10.0.0.1"},  // NBSP, ideographic space
      {"\xe2\x80\x83x\xc2\x85", "x"},                 // em space, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},                 // invalid bytes stay
      {"x \xa0", "x \xa0"},                           // a stray continuation byte stays
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  // quote keeps control and invalid bytes readable in failure messages.
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

TEST(Text, DecodeUtf8) {
  char32_t r = 0;
  // Returns the byte length of the first character and stores it in r; 0 means empty or invalid
  // input.
  EXPECT_EQ(decodeUtf8("", &r), 0u);
  EXPECT_EQ(decodeUtf8("ab", &r), 1u);
  EXPECT_EQ(r, U'a');
  EXPECT_EQ(decodeUtf8("\xc2\xb5s", &r), 2u);
  EXPECT_EQ(r, U'\u00b5');
  EXPECT_EQ(decodeUtf8("\xe2\x82\xac", &r), 3u);
  EXPECT_EQ(r, U'\u20ac');
  EXPECT_EQ(decodeUtf8("\xf0\x9f\x98\x80", &r), 4u);
  EXPECT_EQ(r, U'\U0001f600');
  for (const char* bad : {"\x80", "\xc0\x80", "\xc2", "\xe2\x82", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x28\xa1"}) {
    // Each malformed start must yield 0, whether the fault is in the lead byte, a continuation
    // byte, overlong form, range or truncation.
    EXPECT_EQ(decodeUtf8(bad, &r), 0u) << quote(bad);
  }
}

TEST(Text, ToLower) {
  EXPECT_EQ(toLower("Bearer ABC-xyz_09"), "bearer abc-xyz_09");
  EXPECT_EQ(toLower("\xc3\x89"), "\xc3\x89") << "only ASCII letters change";
}

TEST(ParseDuration, ReadsTheCompactForm) {
  // Input is a sequence of number-and-unit pairs that may have fractions, with µs and us both
  // accepted; a bare 0 is the only value without a unit. 1.5h gives 5400s.
  const std::pair<std::string, Duration> ok[] = {
      {"0", Duration::zero()}, {"25s", 25s},     {"1m30s", 90s}, {"500ms", 500ms},
      {"1.5h", 5400s},         {"250µs", 250us}, {"3us", 3us},   {"7ns", Duration(7)},
      {"2h3m4.5s", 7384500ms},
  };
  for (const auto& [text, want] : ok) {
    Duration d{};
    // A nil Error means success, so EXPECT_FALSE checks that parsing succeeded.
    EXPECT_FALSE(parseDuration(text, &d)) << text;
    EXPECT_EQ(d, want) << text;
  }
  for (std::string bad : {"", "5", "s", "1x", "1.s5", "-1s", "9999999999h"}) {
    Duration d{};
    Error err = parseDuration(bad, &d);
    ASSERT_TRUE(err) << bad;
    // Every failure, including a missing unit, a sign or an overflow, gives the same message with
    // the input passed through quote.
    EXPECT_EQ(err.message(), "time: invalid duration " + quote(bad));
  }
}

}  // namespace
}  // namespace quillon
