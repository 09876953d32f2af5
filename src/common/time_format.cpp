/*
 * Converts between UTC instants, calendar dates and text. An instant is whole seconds since 1970
 * plus a non-negative nanosecond part, so every split of a negative count rounds down. Formatting
 * goes from seconds through days to calendar fields; parsing runs one scanner over the text,
 * validates the fields through from_civil and then subtracts the offset. The public parsers differ
 * only in which scanned combinations they accept.
 */
#include "common/time_format.h"

#include <cmath>
#include <limits>

namespace app_lib::common {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr int kMinYear = -262'143;
constexpr int kMaxYear = 262'143;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146'097 days. The adjustment makes the division round down for
  // negative years, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719'468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the year becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135'080, and 4 * 146'097 + 135'080 - 719'468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 becomes 719'468, which gives era 4, doe 135'080, yoe 369,
// doy 306, mp 10, and so January 1; the year is 369 + 1600, plus 1 because January belongs to the
// March-based year before.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out of doe before dividing by 365, so that the last day of a leap year
  // does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1..12, as it indexes the table.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// C++ division truncates toward zero, which would put -1 second on day 0. Rounding down gives day
// -1 and second 86'399, that is 1969-12-31T23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes `value` as exactly `width` decimal digits ending just before `end`.
char* put_digits(char* end, std::uint64_t value, int width) {
  // Fills from the right, so short values get leading zeros (7 in width 2 is "07"). Digits beyond
  // the width are dropped, so callers must pass a width that fits.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Written by hand rather than through std::format: lists write one per row.
std::string format_common(DateTimeUtc t, bool nanos_z) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const auto secs_of_day = static_cast<std::uint64_t>(t.seconds - days * kSecondsPerDay);
  const Civil c = civil_from_days(days);
  // Longest: "-262143-12-31T23:59:59.123456789+00:00".
  char buffer[48];
  char* p = buffer;
  if (c.year >= 0 && c.year <= 9999) {
    // put_digits returns the start of the field, so the width is added again to step past it.
    p = put_digits(p + 4, static_cast<std::uint64_t>(c.year), 4) + 4;
  } else {
    // A sign, then at least four digits.
    *p++ = c.year < 0 ? '-' : '+';
    const std::uint64_t magnitude = static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year);
    int width = 4;
    // One more place for each digit above four: 12'345 leaves 1 after the division and gets width
    // 5, while year -5 stays at four as "-0005".
    for (std::uint64_t v = magnitude / 10'000; v != 0; v /= 10) ++width;
    p = put_digits(p + width, magnitude, width) + width;
  }
  const auto two = [&](char lead, std::uint64_t value) {
    *p++ = lead;
    p = put_digits(p + 2, value, 2) + 2;
  };
  two('-', c.month);
  two('-', c.day);
  two('T', secs_of_day / 3600);
  two(':', (secs_of_day / 60) % 60);
  two(':', secs_of_day % 60);
  const auto fraction = [&](std::uint64_t value, int width) {
    *p++ = '.';
    p = put_digits(p + width, value, width) + width;
  };
  if (nanos_z) {
    fraction(t.nanos, 9);
    *p++ = 'Z';
    return std::string(buffer, p);
  }
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 writes ".120",
  // 123'456'000 writes ".123456", and zero writes no fraction at all.
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    fraction(t.nanos / 1'000'000, 3);
  } else if (t.nanos % 1'000 == 0) {
    fraction(t.nanos / 1'000, 6);
  } else {
    fraction(t.nanos, 9);
  }
  for (const char ch : std::string_view("+00:00")) *p++ = ch;
  return std::string(buffer, p);
}

// One scanner for every accepted text form; the callers decide which
// combinations of separator, seconds and suffix they take.
struct Scanned {
  DateTimeUtc value;
  char separator = 0;      // 'T', 't' or ' '
  bool has_seconds = false;
  char suffix = 0;         // 0 (none), 'Z', 'z' or 'o' (numeric offset)
};

// Reads the text left to right. digits and literal move on only when they match, so a failed
// literal can be followed by another try at the same place. pos_ never passes the end, which keeps
// the subtraction in digits from wrapping; advance relies on a preceding peek that found a
// character.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool digits(std::size_t n, unsigned& out) {
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = s_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char ch) {
    if (pos_ < s_.size() && s_[pos_] == ch) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const {
    if (pos_ < s_.size()) return s_[pos_];
    return std::nullopt;
  }
  bool is_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Accepts the union of all forms and records which one was seen. Seconds, fraction and suffix are
// optional here, and a fraction needs seconds before it. Any unexpected or left-over character
// gives none.
std::optional<Scanned> scan(std::string_view text) {
  Cursor c(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day)) {
    return std::nullopt;
  }
  Scanned out;
  const auto sep = c.peek();
  if (!sep || (*sep != 'T' && *sep != 't' && *sep != ' ')) return std::nullopt;
  out.separator = *sep;
  c.advance();
  if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute)) return std::nullopt;
  std::uint32_t nanos = 0;
  if (c.literal(':')) {
    if (!c.digits(2, second)) return std::nullopt;
    out.has_seconds = true;
    if (c.literal('.')) {
      if (!c.is_digit()) return std::nullopt;
      std::uint32_t scale = kNanosPerSecond;
      while (c.is_digit()) {
        unsigned digit = 0;
        c.digits(1, digit);
        // The first digit counts 100'000'000, so ".5" gives 500'000'000. After the ninth digit
        // scale is 1, and further digits are consumed without effect, which truncates rather than
        // rounds.
        if (scale > 1) {
          scale /= 10;
          nanos += digit * scale;
        }
      }
    }
  }
  std::int64_t offset_seconds = 0;
  if (const auto s = c.peek()) {
    if (*s == 'Z' || *s == 'z') {
      out.suffix = *s;
      c.advance();
    } else if (*s == '+' || *s == '-') {
      c.advance();
      unsigned oh = 0, om = 0;
      if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
      // Local time is ahead of UTC for a positive offset, so this is subtracted below: 11:15 with
      // "+02:00" gives 7200 and becomes 09:15 UTC.
      offset_seconds = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (*s == '-' ? -1 : 1);
      out.suffix = 'o';
    } else {
      return std::nullopt;
    }
  }
  if (!c.at_end()) return std::nullopt;
  // Checks the field ranges, which the scanner leaves open: February 30 or a leap second written
  // as 60 gives none.
  const auto local = DateTimeUtc::from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
  if (!local) return std::nullopt;
  // Years 0000-9999 with an offset of under a day stay far inside the span.
  out.value = DateTimeUtc{local->seconds - offset_seconds, local->nanos};
  return out;
}

}  // namespace

DateTimeUtc DateTimeUtc::now() { return from_time_point(std::chrono::system_clock::now()); }

DateTimeUtc DateTimeUtc::from_time_point(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Rounded down for times before 1970: -1 ns becomes second -1 with 999'999'999 nanoseconds,
  // keeping the nanosecond part non-negative.
  const std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return DateTimeUtc{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

std::optional<DateTimeUtc> DateTimeUtc::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= kNanosPerSecond) return std::nullopt;
  return DateTimeUtc{seconds, nanos};
}

std::optional<DateTimeUtc> DateTimeUtc::from_julian_day(double julian_day) {
  // Julian days begin at noon, hence the half: 2'440'587.5 is 1970-01-01T00:00:00Z, and
  // 2'440'588.0 gives 43'200 seconds, noon that day.
  const double ts = (julian_day - 2'440'587.5) * 86'400.0;
  if (!std::isfinite(ts)) return std::nullopt;
  const double whole = std::floor(ts);
  // Compared while still a double, because converting one that does not fit the integer type is
  // undefined behaviour.
  if (whole < static_cast<double>(kMinSeconds) || whole > static_cast<double>(kMaxSeconds)) return std::nullopt;
  auto nanos = static_cast<std::uint32_t>((ts - whole) * 1e9);
  // from_unix refuses a full second of nanoseconds, so a product rounded up to one is capped.
  if (nanos >= kNanosPerSecond) nanos = kNanosPerSecond - 1;
  return from_unix(static_cast<std::int64_t>(whole), nanos);
}

std::optional<DateTimeUtc> DateTimeUtc::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                                   unsigned minute, unsigned second, std::uint32_t nanos) {
  // The order matters: the month is tested before days_in_month uses it as an index.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  const std::int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return DateTimeUtc{secs, nanos};
}

std::optional<std::chrono::system_clock::time_point> DateTimeUtc::to_time_point() const {
  using Duration = std::chrono::system_clock::duration;
  using Ratio = Duration::period;
  // A clock tick must be a whole number of nanoseconds and fit evenly into a second, or the
  // division below would be wrong.
  static_assert(Ratio::num == 1 && Ratio::den <= kNanosPerSecond && kNanosPerSecond % Ratio::den == 0);
  constexpr std::int64_t kTicksPerSecond = Ratio::den;
  // One second is held back at the limit, so that adding the nanosecond part cannot overflow the
  // clock's count.
  constexpr std::int64_t kMax = std::numeric_limits<Duration::rep>::max() / kTicksPerSecond - 1;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  const Duration d(seconds * kTicksPerSecond + nanos / (kNanosPerSecond / kTicksPerSecond));
  return std::chrono::system_clock::time_point(d);
}

std::string format_rfc3339(DateTimeUtc t) { return format_common(t, false); }

std::string format_rfc3339_nanos_z(DateTimeUtc t) { return format_common(t, true); }

std::optional<DateTimeUtc> parse_rfc3339(std::string_view text) {
  const auto s = scan(text);
  // Without a suffix the text names no time zone, which RFC 3339 requires.
  if (!s || !s->has_seconds || s->suffix == 0) return std::nullopt;
  return s->value;
}

std::optional<DateTimeUtc> parse_stored_datetime(std::string_view text) {
  const auto s = scan(text);
  if (!s) return std::nullopt;
  if (s->has_seconds && s->suffix != 0) return s->value;  // RFC 3339
  // SQLite's forms: upper-case "T" or a blank, upper-case "Z" only.
  if (s->separator == 't' || s->suffix == 'z') return std::nullopt;
  // What remains lacks seconds, a suffix or both, such as "2025-10-20 09:15"; with no suffix the
  // offset stayed 0, so the time is taken as UTC.
  return s->value;
}

}  // namespace app_lib::common
