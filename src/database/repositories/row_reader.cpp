/*
 * Reads the current row of a SQLite statement as typed values, looked up by column name. A getter
 * finds the column's index, checks the type actually stored and only then fetches the value; a
 * missing column or an unsuitable type becomes an error text instead of a silent conversion. The
 * statement must stand on a row, as fetch_all and fetch_optional ensure by stepping first. Column
 * names are gathered at the first lookup and kept, so one reader can serve every row of its
 * statement.
 */
#include "database/repositories/row_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <format>

#include "database/repositories/unicode_text.h"

namespace app_lib::database::repositories {
namespace {

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer:
      return "INTEGER";
    case ColumnType::real:
      return "REAL";
    case ColumnType::text:
      return "TEXT";
    case ColumnType::blob:
      return "BLOB";
    case ColumnType::null:
      return "NULL";
  }
  // Reached only if the value is none of the listed enumerators.
  return "unknown";
}

std::string mismatch(std::string_view column, std::string_view expected, ColumnType found) {
  // For a blob in "title" where text is wanted: error occurred while decoding column "title":
  // expected TEXT, found BLOB.
  return column_decode_error(column, std::format("expected {}, found {}", expected, type_name(found)));
}

bool valid_utf8(std::string_view s) {
  // ASCII bytes are whole characters: walk from the first other byte only.
  std::size_t ascii = 0;
  // Tests eight bytes at once; the mask picks each byte's top bit, which ASCII leaves clear.
  // memcpy is used because the data need not be aligned for a 64-bit read. The byte loop after it
  // finds the exact stop inside the failing word, or finishes a tail shorter than eight: 20 ASCII
  // bytes take two words and four single steps.
  for (std::uint64_t word; ascii + sizeof word <= s.size(); ascii += sizeof word) {
    std::memcpy(&word, s.data() + ascii, sizeof word);
    if ((word & 0x8080'8080'8080'8080u) != 0) break;
  }
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  // Starting here can't split a character, since an ASCII byte is never part of a longer UTF-8
  // sequence.
  for (const auto& c : text::characters(s.substr(ascii))) {
    if (c.code_point < 0) return false;
  }
  return true;
}

}  // namespace

std::string column_not_found(std::string_view name) { return std::format("no column found for name: {}", name); }

std::string column_decode_error(std::string_view name, std::string_view reason) {
  return std::format("error occurred while decoding column \"{}\": {}", name, reason);
}

std::expected<int, std::string> RowReader::index_of(std::string_view column) const {
  // Filled once although the method is const, so the statement's columns must not change during
  // the reader's life.
  if (names_.empty()) {
    const int count = statement_.column_count();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names_.emplace_back(statement_.column_name(i));
  }
  // The first column of that name, as Statement::column_index finds it.
  const auto found = std::ranges::find(names_, column);
  if (found == names_.end()) return std::unexpected(column_not_found(column));
  return static_cast<int>(found - names_.begin());
}

// The view does not own its bytes: SQLite's column text lasts only until the statement is stepped,
// reset or finalized. Use optional_text or text for a value that must outlive the row.
std::expected<std::optional<std::string_view>, std::string> RowReader::optional_text_view(
    std::string_view column) const {
  const auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  // Asked before the value is fetched, because SQLite may convert a column on access and its type
  // is then no longer reliable.
  const ColumnType type = statement_.column_type(*index);
  if (type == ColumnType::null) return std::optional<std::string_view>();
  if (type != ColumnType::text) return std::unexpected(mismatch(column, "TEXT", type));
  auto value = statement_.column_text_view(*index);
  // SQLite stores text without checking its encoding, so broken bytes are stopped here before they
  // reach code that expects UTF-8.
  if (value && !valid_utf8(*value)) return std::unexpected(column_decode_error(column, "invalid UTF-8 text"));
  return value;
}

std::expected<std::optional<std::string>, std::string> RowReader::optional_text(std::string_view column) const {
  auto value = optional_text_view(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, **value);
}

std::expected<std::string, std::string> RowReader::text(std::string_view column) const {
  auto value = optional_text_view(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // NULL and an empty string both answer ""; callers that must tell them apart need optional_text.
  return std::string(value->value_or(std::string_view()));
}

std::expected<std::int64_t, std::string> RowReader::integer(std::string_view column) const {
  const auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  const ColumnType type = statement_.column_type(*index);
  // NULL reads as 0 and is not an error, whereas a REAL is refused even when it holds a whole
  // number.
  if (type == ColumnType::null) return 0;
  if (type != ColumnType::integer) return std::unexpected(mismatch(column, "INTEGER", type));
  return statement_.column_int64(*index);
}

std::expected<std::optional<double>, std::string> RowReader::optional_real(std::string_view column) const {
  const auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  const ColumnType type = statement_.column_type(*index);
  if (type == ColumnType::null) return std::optional<double>();
  // Integers are accepted too, since SQLite can store a whole number as INTEGER; 5 is then read as
  // 5.0.
  if (type != ColumnType::real && type != ColumnType::integer) return std::unexpected(mismatch(column, "REAL", type));
  return statement_.column_double(*index);
}

std::expected<double, std::string> RowReader::real(std::string_view column) const {
  auto value = optional_real(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(0.0);
}

std::expected<std::optional<common::DateTimeUtc>, std::string> RowReader::optional_datetime(
    std::string_view column) const {
  const auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  std::optional<common::DateTimeUtc> value;
  // The stored type picks the reading: text is parsed, an integer is Unix time, a real is a Julian
  // day. Integer 0 and real 2440587.5 both mean the start of 1970 in UTC.
  switch (statement_.column_type(*index)) {
    case ColumnType::null:
      return std::optional<common::DateTimeUtc>();
    case ColumnType::text:
      value = common::parse_stored_datetime(statement_.column_text_view(*index).value_or(std::string_view()));
      break;
    case ColumnType::integer:
      value = common::DateTimeUtc::from_unix(statement_.column_int64(*index));
      break;
    case ColumnType::real:
      value = common::DateTimeUtc::from_julian_day(statement_.column_double(*index));
      break;
    case ColumnType::blob:
      return std::unexpected(mismatch(column, "a date-time", ColumnType::blob));
  }
  // NULL has already returned above, so an empty value here can only be a failed conversion.
  if (!value) return std::unexpected(column_decode_error(column, "not a valid date-time"));
  return value;
}

std::expected<common::DateTimeUtc, std::string> RowReader::datetime(std::string_view column) const {
  auto value = optional_datetime(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // Unlike text, integer and real, which put a default in place of NULL, a required time has no
  // neutral value, so NULL is an error.
  if (!*value) return std::unexpected(mismatch(column, "a date-time", ColumnType::null));
  return **value;
}

}  // namespace app_lib::database::repositories
