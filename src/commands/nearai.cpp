// The commands served by the private cloud provider, in registration order.
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "summary/nearai/models.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

boost::asio::awaitable<CommandResult> nearai_list_models(const Context& context, Call&, Args&) {
  auto models = co_await summary::nearai::list_models(context.nearai_model_list);
  if (!models) co_return std::unexpected(std::move(models.error()));
  co_return summary::nearai::to_json(*models);
}

constexpr Entry kEntries[] = {
    {"nearai_verify_model", Mode::task, {arg("model", Type::text)}},
    {"nearai_list_models", Mode::task, {}, nullptr, nearai_list_models},
};

constexpr Group kGroup{"nearai", kEntries};

}  // namespace

const Group& nearai_group() { return kGroup; }

}  // namespace app_lib::commands
