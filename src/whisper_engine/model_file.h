#pragma once
// A Whisper model file opened once: its header and layout are checked
// through that descriptor and whisper.cpp then reads the same descriptor
// from its first byte, so a file renamed over the path in between (a
// download finishing, a second instance) is never what gets loaded.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "common/model_header.h"

struct whisper_context;
struct whisper_context_params;

namespace app_lib::whisper_engine {

// Opens and checks `path`. Errors: "Failed to open model file: ...",
// "Failed to read model file header: ...", "Invalid model file: ...".
std::expected<common::FileSource, std::string> open_checked_model(const std::filesystem::path& path);

// Builds a context from the checked file, reading no byte past the size it
// had when checked. Null when whisper.cpp refuses it, or when the file
// shrank under the load (`short_read` then set).
whisper_context* load_checked_model(common::FileSource& file, const whisper_context_params& params, bool& short_read);

// Tests: runs between a model file's check and its load, with its path.
void set_after_check_hook(std::function<void(const std::filesystem::path&)> hook);
void run_after_check_hook(const std::filesystem::path& path);

}  // namespace app_lib::whisper_engine
