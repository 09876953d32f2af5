// The commands served by the Parakeet speech engine, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"open_parakeet_models_folder", Mode::task, {}},
    {"parakeet_delete_corrupted_model", Mode::task, {arg("modelName", Type::text)}},
    {"parakeet_cancel_download", Mode::task, {arg("modelName", Type::text)}},
    {"parakeet_retry_download", Mode::task, {arg("modelName", Type::text)}},
    {"parakeet_download_model", Mode::task, {arg("modelName", Type::text)}},
    {"parakeet_get_models_directory", Mode::task, {}},
    {"parakeet_validate_model_ready", Mode::task, {}},
    {"parakeet_has_available_models", Mode::task, {}},
    {"parakeet_is_model_loaded", Mode::task, {}},
    {"parakeet_get_current_model", Mode::task, {}},
    {"parakeet_load_model", Mode::task, {arg("modelName", Type::text)}},
    {"parakeet_get_available_models", Mode::task, {}},
    {"parakeet_init", Mode::task, {}},
};

constexpr Group kGroup{"parakeet", kEntries};

}  // namespace

const Group& parakeet_group() { return kGroup; }

}  // namespace app_lib::commands
