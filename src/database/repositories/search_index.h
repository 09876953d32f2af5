#pragma once
// The meeting search index: an FTS5 table with the trigram tokenizer over
// each meeting's title and note-run result, keyed by the meeting's rowid and
// kept by triggers (see the "add meeting search index" migration). It only
// narrows the search to the meetings that can match; the search's own LIKE
// test then runs on those.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::database::repositories {

// At most this many distinct trigrams go into one index query; fewer still
// name every meeting that can match, only more of them.
inline constexpr std::size_t kMaxSearchTrigrams = 64;

// The MATCH expression naming every meeting whose title or result can match
// the LIKE pattern "%" + `lowered` + "%" as the search runs it: trigrams
// covering each literal run (between the wildcards "%" and "_") of three or
// more characters, all required. None when the index cannot narrow the search:
// no such run, ill-formed UTF-8, or a NUL (LIKE stops reading a pattern
// there).
std::optional<std::string> search_index_filter(std::string_view lowered);

}  // namespace app_lib::database::repositories
