#pragma once
// Reads the current row of a statement into model fields by column name.
// Storage classes are strict: a text field takes TEXT (NULL gives "" or
// none) and refuses BLOB and numbers; an integer field takes INTEGER; a real
// field takes REAL or INTEGER (NULL gives 0 for both); a date-time takes
// TEXT in one of the accepted forms, INTEGER (Unix seconds) or REAL (Julian
// day). Text must be valid UTF-8. Anything else fails the whole read with an
// error naming the column.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_format.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories {

// "no column found for name: <name>"
std::string column_not_found(std::string_view name);
// "error occurred while decoding column \"<name>\": <reason>"
std::string column_decode_error(std::string_view name, std::string_view reason);

// Moves a read value into a model field; on failure keeps the error text.
// Lets a model read be one chain: assign(a, r.text("a"), e) && assign(...).
template <class T>
bool assign(T& field, std::expected<T, std::string> value, std::string& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  std::expected<std::string, std::string> text(std::string_view column) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view column) const;
  // As optional_text without a copy; valid until the statement steps again.
  std::expected<std::optional<std::string_view>, std::string> optional_text_view(std::string_view column) const;
  std::expected<std::int64_t, std::string> integer(std::string_view column) const;
  std::expected<double, std::string> real(std::string_view column) const;
  std::expected<std::optional<double>, std::string> optional_real(std::string_view column) const;
  std::expected<common::DateTimeUtc, std::string> datetime(std::string_view column) const;
  std::expected<std::optional<common::DateTimeUtc>, std::string> optional_datetime(std::string_view column) const;

 private:
  std::expected<int, std::string> index_of(std::string_view column) const;

  const Statement& statement_;
  // The result columns' names, taken at the first read (after the first
  // step, which may have prepared the statement again), so that each read
  // of each row does not ask SQLite for every name before its column.
  mutable std::vector<std::string> names_;
};

}  // namespace app_lib::database::repositories
