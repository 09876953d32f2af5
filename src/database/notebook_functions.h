#pragma once
// SQL functions every notebook connection of the application registers
// before anything else runs on it, because the notebook's own triggers and
// migrations call them.
#include <string_view>

struct sqlite3;

namespace app_lib::database {

// notes_preview(result): the list preview of a note-run result document
// (NULL for NULL, for notes without a qualifying line, or for a result that
// is not a JSON object with a "markdown" string).
inline constexpr std::string_view kNotesPreviewFunction = "notes_preview";

// Registers the functions on `db`; the SQLite result code.
int register_notebook_functions(sqlite3* db);

}  // namespace app_lib::database
