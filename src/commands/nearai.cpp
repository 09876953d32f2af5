// The commands served by the private cloud provider, in registration order.
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/models.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// Nothing from the call is used; the list source comes wholly from the context.
boost::asio::awaitable<CommandResult> nearai_list_models(const Context& context, Call&, Args&) {
  auto models = co_await summary::nearai::list_models(context.nearai_model_list);
  if (!models) co_return std::unexpected(std::move(models.error()));
  co_return summary::nearai::to_json(*models);
}

// The same verification as before every chat, stage by stage; a failure is
// part of the reply, not a failure of the command.
boost::asio::awaitable<CommandResult> nearai_verify_model(const Context& context, Call& call, Args& args) {
  namespace nearai = summary::nearai;
  std::string model = args.take<std::string>("model");
  shell::AppHandle app = call.app();
  nearai::StageProgress progress;
  // The callback captures its own copies of the handle and the model name, as model is still
  // needed for the attestation below.
  progress.callback = [app, model](nearai::Stage stage) {
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["model"] = model;
    event["stage"] = nearai::stage_wire_name(stage);
    (void)app.emit("nearai-verification-progress", event);
  };
  // The context is const and shared between calls, so a copy is adjusted. Overlaying the model
  // list makes both commands here read the same one.
  nearai::NearAiConfig config = context.nearai;
  config.model_list = context.nearai_model_list;
  auto attested = co_await nearai::open_and_attest(model, progress, std::move(config));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (!attested) {
    reply["report"] = nullptr;
    // progress is read after the await, so it must still hold the stage at which the attempt
    // stopped.
    reply["failedStage"] = nearai::stage_wire_name(progress.stage);
    reply["error"] = attested.error();
    reply["skippedStages"] = nlohmann::ordered_json::array();
    co_return reply;
  }
  // Moved out first, because the rest of attested is destroyed just below while the report is
  // still needed for the reply.
  nearai::TeeReport report = std::move(attested->report);
  // The connection closes here: nothing else goes over it.
  { [[maybe_unused]] auto dropped = std::move(*attested); }
  // Both outcomes fill the same four keys in the same order, so a reader can test failedStage or
  // error for null.
  reply["report"] = nearai::to_json(report);
  reply["failedStage"] = nullptr;
  reply["error"] = nullptr;
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (nearai::Stage stage : report.skipped_stages) skipped.push_back(nearai::stage_wire_name(stage));
  reply["skippedStages"] = std::move(skipped);
  co_return reply;
}

// Each row's fourth field is the inline body, null for these tasks, and the fifth the task body.
constexpr Entry kEntries[] = {
    {"nearai_verify_model", Mode::task, {arg("model", Type::text)}, nullptr, nearai_verify_model},
    {"nearai_list_models", Mode::task, {}, nullptr, nearai_list_models},
};

constexpr Group kGroup{"nearai", kEntries};

}  // namespace

// groups() places this group seventh, after the recording commands.
const Group& nearai_group() { return kGroup; }

}  // namespace app_lib::commands
