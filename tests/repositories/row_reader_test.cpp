/*
 * Checks how RowReader finds columns by name and converts SQLite's storage classes. Most cases
 * select one literal and turn the outcome, value or error message, into a string, so a single
 * comparison covers success and failure alike. The later tests cover name lookup across several
 * rows and for an absent column.
 */
#include "database/repositories/row_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repositories/query.h"

#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using RowReaderTest = testing::NotebookTest;

// Reads column `value` of a one-row SELECT with `read`, so each storage
// class arrives exactly as SQLite holds it (TEXT-affinity table columns
// would turn numbers into text on insert).
template <class Read>
auto read_literal(Connection& db, const std::string& literal, Read read) {
  // The alias gives the literal the name that the readers ask for.
  auto statement = db.prepare("SELECT " + literal + " AS value");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->step().value_or(false));
  // The statement dies when this returns, so what `read` hands back must own its data and not
  // point into the row.
  return read(RowReader(*statement));
}

std::string show(const std::expected<common::DateTimeUtc, std::string>& t) {
  return t ? common::format_rfc3339(*t) : "error: " + t.error();
}

// The storage class selects the interpretation: text is parsed as a date, an integer counts Unix
// seconds and a real is a Julian day. BLOB and NULL are refused by class, while unusable text or
// numbers are reported as invalid dates.
TEST_F(RowReaderTest, DateTimesFromEveryStorageClass) {
  const auto dt = [&](const std::string& literal) {
    return show(read_literal(db(), literal, [](const RowReader& r) { return r.datetime("value"); }));
  };
  EXPECT_EQ(dt("'2025-01-02 03:04:05'"), "2025-01-02T03:04:05+00:00");
  // The offset is subtracted to reach UTC, 03:04 minus two hours giving 01:04, and the missing
  // seconds become 00.
  EXPECT_EQ(dt("'2025-01-02T03:04+02:00'"), "2025-01-02T01:04:00+00:00");
  EXPECT_EQ(dt("'2025-01-02T03:04:05.120Z'"), "2025-01-02T03:04:05.120+00:00");
  EXPECT_EQ(dt("0"), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(dt("1735787045"), "2025-01-02T03:04:05+00:00");
  // Julian days start at noon, so midnight on 1970-01-01 falls on the half day 2440587.5.
  EXPECT_EQ(dt("2440587.5"), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(dt("'yesterday'"), "error: error occurred while decoding column \"value\": not a valid date-time");
  EXPECT_EQ(dt("X'00'"), "error: error occurred while decoding column \"value\": expected a date-time, found BLOB");
  EXPECT_EQ(dt("NULL"), "error: error occurred while decoding column \"value\": expected a date-time, found NULL");
  // The largest 64-bit integer lies far beyond any representable date and must come back as an
  // error, not wrap round.
  EXPECT_EQ(dt("9223372036854775807"), "error: error occurred while decoding column \"value\": not a valid date-time");

  const auto optional_null = read_literal(db(), "NULL", [](const RowReader& r) { return r.optional_datetime("value"); });
  // The outer value says the read succeeded; the inner one is empty because the column was NULL.
  ASSERT_TRUE(optional_null.has_value());
  EXPECT_FALSE(optional_null->has_value());
}

// Values are not converted between classes, with two allowances: NULL reads as an empty string or
// zero, and an integer is accepted where a real is wanted.
TEST_F(RowReaderTest, StorageClassesAreStrict) {
  const auto text = [&](const std::string& literal) {
    auto v = read_literal(db(), literal, [](const RowReader& r) { return r.text("value"); });
    return v ? "'" + *v + "'" : "error: " + v.error();
  };
  EXPECT_EQ(text("'plain'"), "'plain'");
  EXPECT_EQ(text("NULL"), "''");
  EXPECT_EQ(text("X'00'"), "error: error occurred while decoding column \"value\": expected TEXT, found BLOB");
  EXPECT_EQ(text("42"), "error: error occurred while decoding column \"value\": expected TEXT, found INTEGER");
  // The cast keeps the bytes and changes only the class to TEXT. C3 opens a two-byte sequence, but
  // 28 is not a continuation byte.
  EXPECT_EQ(text("CAST(X'C328' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  // Bad sequences after, between and at the end of plain ASCII.
  EXPECT_EQ(text("CAST(X'616263C328' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  // The C3A9 in the middle is a valid é; the fault is the lone lead byte ED at the end.
  EXPECT_EQ(text("CAST(X'61C3A962ED' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  EXPECT_EQ(text("CAST(X'6162E282' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  // C0 AF is an overlong encoding of the slash, which UTF-8 forbids.
  EXPECT_EQ(text("CAST(X'61C0AF' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  EXPECT_EQ(text("CAST(X'6162636465666768696A6BFF' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  EXPECT_EQ(text("CAST(X'6162636465666768ED' AS TEXT)"), "error: error occurred while decoding column \"value\": invalid UTF-8 text");
  // The three code points take two, three and four bytes in UTF-8, so each multi-byte length is
  // accepted between ASCII letters.
  EXPECT_EQ(text("'ab' || char(233, 26085, 127881) || 'cd'"), "'ab\u00e9\u65e5\U0001F389cd'");
  EXPECT_EQ(text("'abcdefgh' || char(233) || 'ijklmnopq'"), "'abcdefgh\u00e9ijklmnopq'");

  const auto integer = [&](const std::string& literal) {
    auto v = read_literal(db(), literal, [](const RowReader& r) { return r.integer("value"); });
    return v ? std::to_string(*v) : "error: " + v.error();
  };
  EXPECT_EQ(integer("7"), "7");
  EXPECT_EQ(integer("NULL"), "0");
  // A fraction is refused, not cut down to 1.
  EXPECT_EQ(integer("1.5"), "error: error occurred while decoding column \"value\": expected INTEGER, found REAL");
  EXPECT_EQ(integer("'7'"), "error: error occurred while decoding column \"value\": expected INTEGER, found TEXT");

  const auto real = [&](const std::string& literal) {
    auto v = read_literal(db(), literal, [](const RowReader& r) { return r.real("value"); });
    return v ? std::to_string(*v) : "error: " + v.error();
  };
  EXPECT_EQ(real("2.5"), "2.500000");
  EXPECT_EQ(real("3"), "3.000000");
  EXPECT_EQ(real("NULL"), "0.000000");
  EXPECT_EQ(real("'2.5'"), "error: error occurred while decoding column \"value\": expected REAL, found TEXT");
}

// Names are looked up once per statement: every row must still read its own
// values, in any order, and a repeated name means its first column.
TEST_F(RowReaderTest, ColumnsByNameOnEveryRow) {
  auto statement = db().prepare(
      "SELECT column1 AS a, column2 AS b, column3 AS a, column1 * 10 AS c FROM (VALUES (1, 'x', 'y'), (2, 'z', 'w'))");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  auto rows = fetch_all(*statement, [](const RowReader& r) -> std::expected<std::string, std::string> {
    std::string out;
    // The names run out of column order and repeat, so a lookup that relied on position or on the
    // previous read would give wrong values.
    for (const char* name : {"c", "a", "b", "a", "c", "b"}) {
      // Text is tried first. Columns a and c hold integers, so the text read fails and the integer
      // read below supplies the value.
      auto v = r.optional_text_view(name);
      if (v && *v) {
        out += std::string(**v) + ",";
      } else {
        auto n = r.integer(name);
        if (!n) return std::unexpected(n.error());
        out += std::to_string(*n) + ",";
      }
    }
    auto missing = r.text("d");
    return out + (missing ? std::string("found d") : missing.error());
  });
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // In the first row c is 1 * 10 = 10, and a is 1 from column1, not the 'y' of the later column
  // with the same name.
  EXPECT_EQ(*rows, (std::vector<std::string>{"10,1,x,1,10,x,no column found for name: d",
                                             "20,2,z,2,20,z,no column found for name: d"}));
}

TEST_F(RowReaderTest, MissingColumnIsNamed) {
  // The row only has a column called value, so the lookup itself fails and the message names the
  // requested column.
  const auto v = read_literal(db(), "1", [](const RowReader& r) { return r.text("title"); });
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "no column found for name: title");
}

}  // namespace
}  // namespace app_lib::database::repositories
