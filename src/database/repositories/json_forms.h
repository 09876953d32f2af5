#pragma once
// JSON forms of the repository records. Member order and null-versus-absent
// are part of the front end's contract.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "database/repositories/models.h"

namespace app_lib::database::repositories {

// {id, title, created_at, duration_seconds|null, preview|null}
nlohmann::ordered_json to_ordered_json(const MeetingListItem& item);
// The same, taking the item's texts instead of copying them.
nlohmann::ordered_json to_ordered_json(MeetingListItem&& item);
// {id, title, matchContext, timestamp}
nlohmann::ordered_json to_ordered_json(const TranscriptSearchResult& result);
// {id, title, created_at, updated_at}
nlohmann::ordered_json to_ordered_json(const MeetingDetails& details);
// {endpoint, apiKey|null, model, maxTokens|null, temperature|null, topP|null};
// the two 32-bit reals in their shortest form (0.7, not 0.699999988).
nlohmann::ordered_json to_ordered_json(const CustomOpenAIConfig& config);

// Reads the stored record: an object with string members endpoint and
// model, and apiKey, maxTokens (32-bit integer), temperature and topP
// (numbers) each missing or null when not set. Other members are ignored;
// a repeated member is refused. The error is the reader's message.
std::expected<CustomOpenAIConfig, std::string> parse_custom_openai_config(std::string_view text);

}  // namespace app_lib::database::repositories
