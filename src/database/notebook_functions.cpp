#include "database/notebook_functions.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <new>
#include <string>

#include "database/repositories/meeting_preview.h"

namespace app_lib::database {
namespace {

void notes_preview_function(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_value* result = values[0];
  if (sqlite3_value_type(result) == SQLITE_NULL) return sqlite3_result_null(context);
  // A blob is read as its bytes: the JSON reader refuses anything that is
  // not valid UTF-8 JSON, so damaged records give no preview, never a
  // failed write.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(result));
  const int size = sqlite3_value_bytes(result);
  if (text == nullptr) return sqlite3_result_error_nomem(context);
  try {
    const auto preview = repositories::notes_preview(std::string_view(text, static_cast<std::size_t>(size)));
    if (!preview) return sqlite3_result_null(context);
    sqlite3_result_text64(context, preview->data(), preview->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

int register_notebook_functions(sqlite3* db) {
  // Innocuous: a pure function of its argument, so the schema's triggers may
  // call it even where the schema is not trusted.
  return sqlite3_create_function_v2(db, kNotesPreviewFunction.data(), 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    notes_preview_function, nullptr, nullptr, nullptr);
}

}  // namespace app_lib::database
