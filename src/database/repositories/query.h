#pragma once
// Row fetching shared by the repositories: a statement's rows mapped through
// a RowReader, all of them or the first one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/row_reader.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories {

template <class Map>
auto fetch_all(Statement& statement, Map map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map&, const RowReader&>::value_type>, std::string> {
  using T = typename std::invoke_result_t<Map&, const RowReader&>::value_type;
  std::vector<T> rows;
  const RowReader reader(statement);
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = map(reader);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The first row, or none; the statement is not stepped further.
template <class Map>
auto fetch_optional(Statement& statement, Map map)
    -> std::expected<std::optional<typename std::invoke_result_t<Map&, const RowReader&>::value_type>, std::string> {
  using T = typename std::invoke_result_t<Map&, const RowReader&>::value_type;
  auto more = statement.step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<T>();
  auto row = map(RowReader(statement));
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<T>(std::move(*row));
}

// Whether a meeting row with this id is present.
inline std::expected<bool, std::string> meeting_exists(Connection& db, std::string_view meeting_id) {
  auto exists = db.prepare("SELECT 1 FROM meetings WHERE id = ?");
  if (!exists) return std::unexpected(std::move(exists.error()));
  exists->bind(1, meeting_id);
  auto found = fetch_optional(*exists, [](const RowReader& r) { return r.integer("1"); });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace app_lib::database::repositories
