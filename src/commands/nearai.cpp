// The commands served by the private cloud provider, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"nearai_verify_model", Mode::task, {arg("model", Type::text)}},
    {"nearai_list_models", Mode::task, {}},
};

constexpr Group kGroup{"nearai", kEntries};

}  // namespace

const Group& nearai_group() { return kGroup; }

}  // namespace app_lib::commands
