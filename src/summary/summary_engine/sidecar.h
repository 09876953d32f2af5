#pragma once
// The llama-helper sidecar protocol: the command line, the one request line
// the application writes and the one response line the sidecar answers with,
// and where the sidecar executable is found. Shared by the client and by the
// sidecar program itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::summary_engine::sidecar {

inline constexpr std::string_view kOnceArgument = "--confidential-once";
inline constexpr std::string_view kHelperName = "llama-helper";
inline constexpr std::string_view kHelperMissingError =
    "Bundled confidential notes worker is missing. Rebuild the application and helper together.";
inline constexpr std::string_view kMissingExecutableDirError = "Missing executable directory";

// "llama-helper-" followed by the target this build was made for.
std::string suffixed_helper_name();

// One "generate" request. The client fills every member; the sidecar must
// accept null (absent) for all but the prompt.
struct GenerateRequest {
  std::string prompt;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::uint32_t> context_size;
  std::optional<std::string> model_path;
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> penalty_last_n;
  std::optional<std::vector<std::string>> stop_tokens;
};

// Compact JSON, members in protocol order, absent members and non-finite
// floats as null, floats in their shortest 32-bit form, invalid UTF-8 as U+FFFD.
std::string write_request(const GenerateRequest& request);
// Strict: one object, "type" "generate", no repeated member, right types.
std::expected<GenerateRequest, std::string> read_request(std::string_view line);

struct Response {
  enum class Kind { response, error };
  Kind kind = Kind::response;
  std::string text;                  // Kind::response
  std::optional<std::string> error;  // Kind::response, null or missing = none
  std::string message;               // Kind::error
};

// Strict reader of the answer line; the error names the cause without
// quoting the line.
std::expected<Response, std::string> read_response(std::string_view line);
std::string write_text_response(std::string_view text);
std::string write_error_response(std::string_view message);

// The sidecar in `dir`: the suffixed name first, then "llama-helper"; only
// regular files (links followed) count.
std::expected<std::filesystem::path, std::string> resolve_helper_binary_in(const std::filesystem::path& dir);
// The same beside the running executable.
std::expected<std::filesystem::path, std::string> resolve_helper_binary();

}  // namespace app_lib::summary::summary_engine::sidecar
