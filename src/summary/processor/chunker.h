#pragma once
// Plain text operations the note pipeline and the summary jobs share: the
// transcript chunker, the privacy-rules block of pass-1 prompts and the one
// table from language codes to English names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confidential/redaction.h"

namespace app_lib::summary::processor {

// 1 / 0.35 tokens per character.
inline constexpr double kCharsPerToken = 2.857142857142857;

// Overlapping chunks of at most ceil(chunk_size × kCharsPerToken) characters
// (Unicode scalar values), cut after the window's last ". " or space when
// that leaves more than the overlap, else hard.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap);

std::string privacy_rules(const confidential::ScrubOptions& options);

// "en", "EN", "en-US", "en_gb" → "English"; "zh-tw" → "Traditional Chinese".
std::optional<std::string> language_name_from_code(std::string_view code);

}  // namespace app_lib::summary::processor
