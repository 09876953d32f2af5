/*
 * Pins the text forms of UTC instants and the conversions around them. Most checks are tables: a
 * value with the text it must produce, or a text with what each of the two parsers must make of
 * it. The strict parser takes RFC 3339 alone, while the one for stored values also takes SQLite's
 * shorter forms. Written texts are fed back through the parsers, so a change to the writer or to a
 * parser can break the same table. The last test covers conversions from numbers and the limits of
 * the supported range.
 */
#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::common {
namespace {

// Builds expected values. An impossible date is recorded as a failure and replaced by a default
// value, so that a mistyped table row does not end in an empty optional being read.
DateTimeUtc at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto t = DateTimeUtc::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(DateTimeUtc{});
}

// Compared through their text, so failures print readably.
std::string show(std::optional<DateTimeUtc> t) {
  // This form keeps all nine fraction digits, so two instants that differ by one nanosecond still
  // give different texts.
  return t ? format_rfc3339_nanos_z(*t) : std::string("none");
}

// A value and the exact text that format_rfc3339 must give for it.
struct FormatCase {
  DateTimeUtc value;
  std::string_view rfc3339;
};

TEST(TimeFormat, WritesTheFewestFractionDigitsThatHoldTheValue) {
  // Fractions are written in groups of three digits: none, 3, 6 or 9. So 100'000'000 ns gives .100
  // and not .1, 10'000 ns gives .000010, and 1 ns needs all nine.
  const FormatCase cases[] = {
      {DateTimeUtc{0, 0}, "1970-01-01T00:00:00+00:00"},
      {at(2025, 10, 20, 9, 15, 2, 123'000'000), "2025-10-20T09:15:02.123+00:00"},
      {at(2025, 10, 20, 9, 15, 2, 100'000'000), "2025-10-20T09:15:02.100+00:00"},
      {at(2025, 10, 20, 9, 15, 2, 123'456'000), "2025-10-20T09:15:02.123456+00:00"},
      {at(2025, 10, 20, 9, 15, 2, 1), "2025-10-20T09:15:02.000000001+00:00"},
      {at(2025, 10, 20, 9, 15, 2, 123'456'789), "2025-10-20T09:15:02.123456789+00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59+00:00"},
      // Before the epoch the fraction still counts forward within the second.
      {DateTimeUtc{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00+00:00"},
      // Outside four-digit years the year carries its sign.
      {at(-1, 12, 31, 0, 0, 0), "-0001-12-31T00:00:00+00:00"},
      {at(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00+00:00"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999+00:00"},
      {at(-10000, 6, 1, 12, 0, 0, 5'000'000), "-10000-06-01T12:00:00.005+00:00"},
      {at(-262'143, 1, 1, 0, 0, 0), "-262143-01-01T00:00:00+00:00"},
      {at(262'143, 12, 31, 23, 59, 59, 10'000), "+262143-12-31T23:59:59.000010+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.value), c.rfc3339);
    // RFC 3339 years have four digits: signed years are written, not read.
    const bool four_digit_year = c.rfc3339[0] != '-' && c.rfc3339[0] != '+';
    // A leading sign marks a year outside 0000 to 9999; for those texts both parsers must answer
    // none, and for the others they must return the value that was written.
    const auto expected = four_digit_year ? std::optional(c.value) : std::nullopt;
    EXPECT_EQ(show(parse_rfc3339(c.rfc3339)), show(expected));
    EXPECT_EQ(show(parse_stored_datetime(c.rfc3339)), show(expected));
  }
}

TEST(TimeFormat, RunIdentityFormAlwaysHasNineDigitsAndZ) {
  // The digits do not shrink with the value: zero nanoseconds still gives nine zeros. Such texts
  // have the same width for four-digit years.
  EXPECT_EQ(format_rfc3339_nanos_z(at(2025, 1, 2, 3, 4, 5)), "2025-01-02T03:04:05.000000000Z");
  EXPECT_EQ(format_rfc3339_nanos_z(at(2025, 1, 2, 3, 4, 5, 120'000'000)), "2025-01-02T03:04:05.120000000Z");
  const DateTimeUtc t = at(2025, 1, 2, 3, 4, 5, 987'654'321);
  // Uses nine different digits, so a lost or shifted digit would change the value.
  EXPECT_EQ(parse_rfc3339(format_rfc3339_nanos_z(t)), t);
}

TEST(TimeFormat, NowRoundTripsThroughTheWrittenForm) {
  // Taken once and reused, because a second reading of the clock would give another instant.
  const DateTimeUtc now = DateTimeUtc::now();
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
  // to_time_point returns an optional because not each supported instant fits; the present does,
  // so it can be dereferenced here.
  EXPECT_EQ(DateTimeUtc::from_time_point(*now.to_time_point()), now);
}

// One text with two expectations, so the difference between the parsers is visible in each row.
struct ParseCase {
  std::string_view text;
  std::optional<DateTimeUtc> rfc3339;  // parse_rfc3339
  std::optional<DateTimeUtc> stored;   // parse_stored_datetime
};

TEST(TimeFormat, AcceptsRfc3339AndTheStoredForms) {
  // The accepted rows share the date 2025-01-02, so only the time of day is given here.
  const auto t = [](unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
    return std::optional<DateTimeUtc>(at(2025, 1, 2, h, mi, s, ns));
  };
  const std::optional<DateTimeUtc> none;
  // Where the strict column holds a value, the stored column holds the same one. Offsets are
  // subtracted to reach UTC: 05:04:05+02:00 becomes 03:04:05, and 21:34:05-05:30 on 1 January
  // becomes 27:04:05, which is 03:04:05 on the 2nd.
  const ParseCase cases[] = {
      // RFC 3339: seconds and an offset are required; "t", "z" and a blank pass.
      {"2025-01-02T03:04:05Z", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-02t03:04:05z", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-02 03:04:05+00:00", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-02T03:04:05-00:00", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-02T05:04:05+02:00", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-01T21:34:05-05:30", t(3, 4, 5), t(3, 4, 5)},
      {"2025-01-02T03:04:05.5Z", t(3, 4, 5, 500'000'000), t(3, 4, 5, 500'000'000)},
      // Digits past the ninth are dropped, not rounded.
      {"2025-01-02T03:04:05.123456789999Z", t(3, 4, 5, 123'456'789), t(3, 4, 5, 123'456'789)},
      // SQLite's forms: no offset means UTC; minutes without seconds.
      {"2025-01-02 03:04:05", none, t(3, 4, 5)},
      {"2025-01-02 03:04:05.250", none, t(3, 4, 5, 250'000'000)},
      {"2025-01-02 03:04", none, t(3, 4, 0)},
      {"2025-01-02 03:04Z", none, t(3, 4, 0)},
      {"2025-01-02 05:04+02:00", none, t(3, 4, 0)},
      {"2025-01-02T03:04", none, t(3, 4, 0)},
      {"2025-01-02T03:04Z", none, t(3, 4, 0)},
      {"2025-01-02T03:04+00:00", none, t(3, 4, 0)},
      {"2025-01-02T03:04:05", none, t(3, 4, 5)},
      {"2025-01-02T03:04:05.000001", none, t(3, 4, 5, 1000)},
      // Lower-case "t" and "z" belong to RFC 3339 only.
      {"2025-01-02t03:04", none, none},
      {"2025-01-02 03:04z", none, none},
      // Never a date-time.
      {"", none, none},
      {"yesterday", none, none},
      {"2025-01-02", none, none},
      {"2025-1-02 03:04:05", none, none},
      {"2025-01-02 3:04:05", none, none},
      {"2025-01-02 03:04:05.", none, none},
      {"2025-01-02 03:04.5", none, none},
      {"2025-13-02 03:04:05", none, none},
      {"2025-02-29 03:04:05", none, none},
      {"2025-01-02 24:00:00", none, none},
      {"2025-01-02 23:60:00", none, none},
      {"2025-01-02 23:59:60Z", none, none},
      {"2025-01-02T03:04:05+24:00", none, none},
      {"2025-01-02T03:04:05+0200", none, none},
      {"2025-01-02T03:04:05Z ", none, none},
      {" 2025-01-02T03:04:05Z", none, none},
  };
  for (const auto& c : cases) {
    // The quotes in the message make an empty text or a stray blank visible.
    EXPECT_EQ(show(parse_rfc3339(c.text)), show(c.rfc3339)) << "'" << c.text << "'";
    EXPECT_EQ(show(parse_stored_datetime(c.text)), show(c.stored)) << "'" << c.text << "'";
  }
}

TEST(TimeFormat, OffsetsMayCrossTheDateLine) {
  // Subtracting minus one hour moves 23:30 forward to 00:30 on the next day.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-01T23:30:00-01:00")), "2025-01-02T00:30:00+00:00");
  // The text has a four-digit year, but the instant falls in the year before 0000. It is therefore
  // written with a sign, a form that the parsers do not read back.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-01-01T00:30:00+01:00")), "-0001-12-31T23:30:00+00:00");
}

TEST(TimeFormat, JulianDaysAndEpochSeconds) {
  // Julian days begin at noon, so midnight at the epoch ends in .5, and the whole number 2'440'588
  // is twelve hours, or 43'200 seconds, later.
  EXPECT_EQ(DateTimeUtc::from_julian_day(2'440'587.5), (DateTimeUtc{0, 0}));
  EXPECT_EQ(DateTimeUtc::from_julian_day(2'440'588.0), (DateTimeUtc{43'200, 0}));
  // Half a second before the epoch stays before it.
  const auto before = DateTimeUtc::from_julian_day(2'440'587.5 - 0.5 / 86'400.0);
  ASSERT_TRUE(before.has_value());
  // The seconds are rounded down and the nanoseconds count up from there: -0.5 s is stored as -1 s
  // plus 500'000'000 ns.
  EXPECT_EQ(before->seconds, -1);
  // An exact match is not possible: near 2.4 million, neighbouring doubles are 2^-31 of a day
  // apart, about 40 microseconds. The tolerance of 100 microseconds leaves room for that.
  EXPECT_NEAR(before->nanos, 500'000'000, 100'000);
  // NaN, infinity and huge values have to be caught before the conversion to whole seconds, which
  // C++ leaves undefined for a double that does not fit.
  EXPECT_EQ(DateTimeUtc::from_julian_day(std::nan("")), std::nullopt);
  EXPECT_EQ(DateTimeUtc::from_julian_day(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(DateTimeUtc::from_julian_day(1e300), std::nullopt);

  EXPECT_EQ(DateTimeUtc::from_unix(1'735'787'045), at(2025, 1, 2, 3, 4, 5));
  // Exactly one day before the epoch; a negative count must land on midnight and not slip by a
  // second.
  EXPECT_EQ(DateTimeUtc::from_unix(-86'400), at(1969, 12, 31, 0, 0, 0));
  // A 64-bit count can hold far more seconds than the supported years, so both extremes are
  // refused.
  EXPECT_EQ(DateTimeUtc::from_unix(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(DateTimeUtc::from_unix(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // The nanoseconds must stay below one full second; 1'000'000'000 is refused rather than carried
  // over.
  EXPECT_EQ(DateTimeUtc::from_unix(0, 1'000'000'000), std::nullopt);
  // The outermost supported years still format and parse back.
  const auto last = DateTimeUtc::from_civil(262'143, 12, 31, 23, 59, 59, 999'999'999);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(format_rfc3339(*last), "+262143-12-31T23:59:59.999999999+00:00");
  // The limit is sharp: one second past the last supported instant is refused.
  EXPECT_EQ(DateTimeUtc::from_unix(last->seconds + 1), std::nullopt);
  // Time points cover a shorter span than DateTimeUtc, so this year can be formatted but not
  // converted.
  EXPECT_EQ(last->to_time_point(), std::nullopt);
}

}  // namespace
}  // namespace app_lib::common
