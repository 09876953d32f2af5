#pragma once
// UTC instants and their text forms. Everything we write uses one form,
// RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that
// hold the value; stored start times are matched by exact text, so every
// writer must go through format_rfc3339. The readers also accept the forms
// that SQLite's own date functions and earlier writers may have left behind.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::common {

// A UTC instant with nanosecond precision over years -262143..262143.
// system_clock's nanosecond count ends in 2262, too short for every value a
// stored text or epoch number may name, hence a wider type of our own.
struct DateTimeUtc {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // always below 1'000'000'000

  friend auto operator<=>(const DateTimeUtc&, const DateTimeUtc&) = default;

  static DateTimeUtc now();
  static DateTimeUtc from_time_point(std::chrono::system_clock::time_point tp);
  // None outside the supported span (or for a fraction out of range).
  static std::optional<DateTimeUtc> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // A Julian day number (SQLite's REAL date form); none when not finite or
  // outside the supported span.
  static std::optional<DateTimeUtc> from_julian_day(double julian_day);
  // Calendar fields in UTC; none for an invalid date or time of day.
  static std::optional<DateTimeUtc> from_civil(int year, unsigned month, unsigned day, unsigned hour = 0,
                                               unsigned minute = 0, unsigned second = 0, std::uint32_t nanos = 0);

  // None when the instant lies outside system_clock's range.
  std::optional<std::chrono::system_clock::time_point> to_time_point() const;
};

// 2025-10-20T09:15:02.123456+00:00: the form of every date-time we write.
std::string format_rfc3339(DateTimeUtc t);
// 2025-10-20T09:15:02.123456000Z: always nine digits and "Z" (run identities).
std::string format_rfc3339_nanos_z(DateTimeUtc t);

// RFC 3339 with any offset: date, "T" (or "t" or a blank), HH:MM:SS, an
// optional fraction (digits past the ninth are dropped), then "Z", "z" or
// +HH:MM / -HH:MM.
std::optional<DateTimeUtc> parse_rfc3339(std::string_view text);

// A stored date-time text: RFC 3339 first, then SQLite's forms
// "YYYY-MM-DD HH:MM[:SS[.f]]" with a blank or "T" between date and time,
// followed by nothing (UTC), "Z" or an offset +HH:MM.
std::optional<DateTimeUtc> parse_stored_datetime(std::string_view text);

}  // namespace app_lib::common
