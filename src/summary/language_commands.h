#pragma once
// Per-meeting language choices kept in the notebook (the notes language and
// the language detected in the transcript), and detection over the held
// transcript. A meeting without a row answers "local_fallback": the front
// end then keeps the value itself.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/app_state.h"
#include "summary/language_detection.h"

namespace app_lib::summary::commands {

// None for absent or blank; else the trimmed, lower-cased code, which must
// name a known language ("Unsupported summary language code: {}" with the
// argument as received otherwise).
std::expected<std::optional<std::string>, std::string> normalise_language(const std::optional<std::string>& language);

enum class LanguageColumn { summary_language, detected_summary_language };

using JsonResult = std::expected<nlohmann::ordered_json, std::string>;

language_detection::SummaryLanguageDetection api_detect_transcript_summary_language(std::string_view meeting_id);

boost::asio::awaitable<JsonResult> save_meeting_language(std::shared_ptr<database::AppState> state,
                                                         LanguageColumn column, std::string meeting_id,
                                                         std::optional<std::string> language);
boost::asio::awaitable<JsonResult> get_meeting_language(std::shared_ptr<database::AppState> state,
                                                        LanguageColumn column, std::string meeting_id);

}  // namespace app_lib::summary::commands
