#include "database/repositories/search_index.h"

#include <algorithm>
#include <vector>

#include "common/codecs.h"

namespace app_lib::database::repositories {

// Why the index yields a superset of the LIKE matches: LIKE compares ASCII
// letters without case and every other character exactly, and LOWER() on
// the stored side folds ASCII only. The trigram tokenizer (case_sensitive 0,
// remove_diacritics 0) folds each character to one character, ASCII letters
// to lower case: characters LIKE takes as equal fold to the same one, so
// every trigram of a run LIKE finds is a trigram of the stored text. The
// tokenizer counts characters as LIKE reads them, which on well-formed UTF-8
// is by lead byte.
std::optional<std::string> search_index_filter(std::string_view lowered) {
  if (lowered.find('\0') != std::string_view::npos || !common::is_valid_utf8(lowered)) return std::nullopt;
  std::vector<std::string_view> trigrams;
  std::size_t run_start = 0;
  for (std::size_t end = 0; end <= lowered.size() && trigrams.size() < kMaxSearchTrigrams; ++end) {
    if (end < lowered.size() && lowered[end] != '%' && lowered[end] != '_') continue;
    const std::string_view run = lowered.substr(run_start, end - run_start);
    run_start = end + 1;
    std::vector<std::size_t> starts;  // of each character, then the run's end
    for (std::size_t i = 0; i < run.size(); ++i) {
      if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(run.size());
    // Trigrams side by side, and the run's last one: they cover every
    // character, each asked of the index once.
    const std::size_t characters = starts.size() - 1;
    for (std::size_t c = 0; c + 3 <= characters && trigrams.size() < kMaxSearchTrigrams;
         c = c + 6 <= characters ? c + 3 : characters - 3) {
      const std::string_view trigram = run.substr(starts[c], starts[c + 3] - starts[c]);
      if (std::ranges::find(trigrams, trigram) == trigrams.end()) trigrams.push_back(trigram);
      if (c + 3 == characters) break;
    }
  }
  if (trigrams.empty()) return std::nullopt;
  // Each trigram as a quoted string (a quote doubled inside), joined by
  // blanks: FTS5 requires them all.
  std::string expression;
  for (const std::string_view trigram : trigrams) {
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (const char c : trigram) {
      expression += c;
      if (c == '"') expression += '"';
    }
    expression += '"';
  }
  return expression;
}

}  // namespace app_lib::database::repositories
