// The commands served by note generation and the built-in model, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"builtin_ai_get_recommended_model", Mode::task, {}},
    {"builtin_ai_get_available_summary_model", Mode::task, {managed("state", State::model_manager)}},
    {"builtin_ai_is_model_ready", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text), opt("refresh", Type::boolean)}},
    {"builtin_ai_delete_model", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)}},
    {"builtin_ai_cancel_download", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)}},
    {"builtin_ai_download_model", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)}},
    {"builtin_ai_get_model_info", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)}},
    {"builtin_ai_list_models", Mode::task, {managed("state", State::model_manager)}},
};

constexpr Group kGroup{"builtin_ai", kEntries};

}  // namespace

const Group& builtin_ai_group() { return kGroup; }

}  // namespace app_lib::commands
