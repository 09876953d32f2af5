#pragma once
// Row models of the notebook's meetings, note runs and settings, and the
// records built from them for the front end. JSON forms: json_forms.h.
#include <cstdint>
#include <optional>
#include <string>

#include "common/time_format.h"

namespace app_lib::database::repositories {

using common::DateTimeUtc;

// A meetings row.
struct MeetingModel {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> folder_path;
  bool operator==(const MeetingModel&) const = default;
};

// A meeting for the front end: the two times as RFC 3339 text.
struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  bool operator==(const MeetingDetails&) const = default;
};

// The notes language the user chose and the one detected from the transcript.
struct LanguagePreferences {
  std::optional<std::string> summary_language;
  std::optional<std::string> detected_summary_language;
  bool operator==(const LanguagePreferences&) const = default;
};

// One line of the meetings sidebar.
struct MeetingListItem {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339
  std::optional<double> duration_seconds;
  std::optional<std::string> preview;
  bool operator==(const MeetingListItem&) const = default;
};

// One search hit: a snippet of the notes, or the title.
struct TranscriptSearchResult {
  std::string id;
  std::string title;
  std::string matchContext;
  std::string timestamp;  // created_at exactly as stored
  bool operator==(const TranscriptSearchResult&) const = default;
};

// A summary_processes row: one note run per meeting.
struct SummaryProcess {
  std::string meeting_id;
  std::string status;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<DateTimeUtc> start_time;
  std::optional<DateTimeUtc> end_time;
  std::int64_t chunk_count = 0;
  double processing_time = 0.0;  // seconds
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<DateTimeUtc> result_backup_timestamp;
  std::optional<std::string> notes_provider;
  bool operator==(const SummaryProcess&) const = default;
};

// The settings row (notes provider, models and keys). The private cloud's key
// is not part of it: read it with SettingsRepository::get_api_key.
struct Setting {
  std::string id;
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  std::optional<std::string> anthropicApiKey;
  std::optional<std::string> ollamaApiKey;
  std::optional<std::string> openRouterApiKey;
  std::optional<std::string> ollamaEndpoint;
  std::optional<std::string> customOpenAIConfig;
  bool operator==(const Setting&) const = default;
};

// The transcript_settings row (speech provider, model and keys).
struct TranscriptSetting {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;
  std::optional<std::string> deepgramApiKey;
  std::optional<std::string> elevenLabsApiKey;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  bool operator==(const TranscriptSetting&) const = default;
};

// A custom OpenAI-compatible server, stored as JSON text in
// settings.customOpenAIConfig.
struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> apiKey;
  std::string model;
  std::optional<std::int32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
  bool operator==(const CustomOpenAIConfig&) const = default;
};

}  // namespace app_lib::database::repositories
