// The commands served by the Whisper speech engine and its batch processor, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"open_models_folder", Mode::task, {}},
    {"test_parallel_processing_setup", Mode::task, {managed("state", State::parallel_processor)}},
    {"prepare_audio_chunks", Mode::task, {arg("audioData", Type::f32_list), arg("sampleRate", Type::u32), opt("chunkDurationMs", Type::f64)}},
    {"calculate_optimal_workers", Mode::task, {managed("state", State::parallel_processor)}},
    {"check_resource_constraints", Mode::task, {managed("state", State::parallel_processor)}},
    {"get_system_resources", Mode::task, {managed("state", State::parallel_processor)}},
    {"get_parallel_processing_status", Mode::task, {managed("state", State::parallel_processor)}},
    {"stop_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}},
    {"resume_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}},
    {"pause_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}},
    {"start_parallel_processing", Mode::task, {managed("state", State::parallel_processor), arg("audioChunks", Type::json_list), arg("modelName", Type::text)}},
    {"initialize_parallel_processor", Mode::task, {managed("state", State::parallel_processor), opt("maxWorkers", Type::usize), opt("memoryBudgetMb", Type::u64)}},
    {"whisper_delete_corrupted_model", Mode::task, {arg("modelName", Type::text)}},
    {"whisper_cancel_download", Mode::task, {arg("modelName", Type::text)}},
    {"whisper_download_model", Mode::task, {arg("modelName", Type::text)}},
    {"whisper_get_models_directory", Mode::task, {}},
    {"whisper_validate_model_ready", Mode::task, {}},
    {"whisper_has_available_models", Mode::task, {}},
    {"whisper_is_model_loaded", Mode::task, {}},
    {"whisper_get_current_model", Mode::task, {}},
    {"whisper_load_model", Mode::task, {arg("modelName", Type::text)}},
    {"whisper_get_available_models", Mode::task, {}},
    {"whisper_init", Mode::task, {}},
};

constexpr Group kGroup{"whisper", kEntries};

}  // namespace

const Group& whisper_group() { return kGroup; }

}  // namespace app_lib::commands
