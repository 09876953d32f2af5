// The commands served by the Whisper speech engine and its batch processor, in registration order.
#include "commands/dispatch.h"
#include "commands/table.h"
#include "console_utils.h"
#include "state.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/parallel_commands.h"

namespace app_lib::commands {

namespace {

namespace we = whisper_engine;
using shell::Call;
using shell::CommandResult;

// Wraps the call's application handle in the callback through which model loading and downloading
// send their events. The lambda owns a copy of the handle, so it does not refer to the Call or to
// this function's local and can be kept after both are gone.
we::Emit emitter(const Call& call) {
  shell::AppHandle app = call.app();
  return [app](std::string_view event, const nlohmann::ordered_json& payload) { return app.emit(event, payload); };
}

// --- Model commands -----------------------------------------------------------------

template <boost::asio::awaitable<we::CommandAnswer> (*body)()>
boost::asio::awaitable<CommandResult> plain(const Context&, Call&, Args&) {
  // The body is a template argument rather than a captured value, so each instantiation is an
  // ordinary function whose address fits the table's TaskBody pointer. It suits only commands
  // without parameters, since the arguments are ignored.
  co_return co_await body();
}

boost::asio::awaitable<CommandResult> open_models_folder(const Context& context, Call&, Args&) {
  // The lambda holds the context by reference, so the context must outlive the awaited command.
  // The opener is looked up only when the command calls back with a path.
  co_return co_await we::open_models_folder_command(
      [&context](const std::string& path) { return desktop_opener(context).open_folder(path); });
}

boost::asio::awaitable<CommandResult> whisper_load_model(const Context&, Call& call, Args& args) {
  // take moves the text out of the arguments, so each key can be taken once; a second take would
  // find a moved-from string. A key missing from the command's table row throws.
  co_return co_await we::whisper_load_model_command(args.take<std::string>("modelName"), emitter(call));
}

boost::asio::awaitable<CommandResult> whisper_download_model(const Context&, Call& call, Args& args) {
  co_return co_await we::whisper_download_model_command(args.take<std::string>("modelName"), emitter(call));
}

boost::asio::awaitable<CommandResult> whisper_cancel_download(const Context&, Call&, Args& args) {
  co_return co_await we::whisper_cancel_download_command(args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> whisper_delete_corrupted_model(const Context&, Call&, Args& args) {
  co_return co_await we::whisper_delete_corrupted_model_command(args.take<std::string>("modelName"));
}

// --- Batch commands ------------------------------------------------------------------

using StateBody = boost::asio::awaitable<we::BatchAnswer> (*)(std::shared_ptr<ParallelProcessorState>);

// Adapts a batch function that needs nothing but the processor state. A row using it must declare
// a managed parameter with the key "state", or the lookup throws.
template <StateBody body>
boost::asio::awaitable<CommandResult> with_state(const Context&, Call&, Args& args) {
  // state returns its own shared_ptr, which keeps the processor state alive while the body is
  // suspended.
  co_return co_await body(args.state<ParallelProcessorState>("state"));
}

boost::asio::awaitable<CommandResult> prepare_audio_chunks(const Context&, Call&, Args& args) {
  // This call is not awaited: the split runs to its end before the coroutine goes on. An absent or
  // null chunkDurationMs arrives as nullopt, leaving that case to the engine.
  auto chunks = we::prepare_audio_chunks(args.get<std::vector<float>>("audioData"), args.get<std::uint32_t>("sampleRate"),
                                         args.optional<double>("chunkDurationMs"));
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  // Starting from an explicit array makes zero chunks answer []; a default-constructed JSON value
  // would stay null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& chunk : *chunks) list.push_back(chunk.to_json());
  co_return list;
}

boost::asio::awaitable<CommandResult> start_parallel_processing(const Context&, Call&, Args& args) {
  co_return co_await we::start_parallel_processing(args.state<ParallelProcessorState>("state"),
                                                   args.take<std::vector<nlohmann::ordered_json>>("audioChunks"),
                                                   args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> initialize_parallel_processor(const Context&, Call&, Args& args) {
  // The stored type must match exactly, so maxWorkers, a usize in the table, is read as
  // std::uint64_t just like the u64 memoryBudgetMb. Changing the type here alone would make the
  // call throw whenever a value is given.
  co_return co_await we::initialize_parallel_processor(args.state<ParallelProcessorState>("state"),
                                                       args.optional<std::uint64_t>("maxWorkers"),
                                                       args.optional<std::uint64_t>("memoryBudgetMb"));
}

// Row order is registration order, and parameters are decoded in the order listed. Every row is a
// task, so the inline slot is nullptr and the body comes last. The compiler does not check keys
// and types against the bodies: audioData is an f32_list here and must be read as
// std::vector<float> there. Change both together.
constexpr Entry kEntries[] = {
    {"open_models_folder", Mode::task, {}, nullptr, open_models_folder},
    {"test_parallel_processing_setup", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::test_parallel_processing_setup>},
    {"prepare_audio_chunks", Mode::task, {arg("audioData", Type::f32_list), arg("sampleRate", Type::u32), opt("chunkDurationMs", Type::f64)}, nullptr, prepare_audio_chunks},
    {"calculate_optimal_workers", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::calculate_optimal_workers>},
    {"check_resource_constraints", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::check_resource_constraints>},
    {"get_system_resources", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::get_system_resources>},
    {"get_parallel_processing_status", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::get_parallel_processing_status>},
    {"stop_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::stop_parallel_processing>},
    {"resume_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::resume_parallel_processing>},
    {"pause_parallel_processing", Mode::task, {managed("state", State::parallel_processor)}, nullptr, with_state<we::pause_parallel_processing>},
    {"start_parallel_processing", Mode::task, {managed("state", State::parallel_processor), arg("audioChunks", Type::json_list), arg("modelName", Type::text)}, nullptr, start_parallel_processing},
    {"initialize_parallel_processor", Mode::task, {managed("state", State::parallel_processor), opt("maxWorkers", Type::usize), opt("memoryBudgetMb", Type::u64)}, nullptr, initialize_parallel_processor},
    {"whisper_delete_corrupted_model", Mode::task, {arg("modelName", Type::text)}, nullptr, whisper_delete_corrupted_model},
    {"whisper_cancel_download", Mode::task, {arg("modelName", Type::text)}, nullptr, whisper_cancel_download},
    {"whisper_download_model", Mode::task, {arg("modelName", Type::text)}, nullptr, whisper_download_model},
    {"whisper_get_models_directory", Mode::task, {}, nullptr, plain<we::whisper_get_models_directory_command>},
    {"whisper_validate_model_ready", Mode::task, {}, nullptr, plain<we::whisper_validate_model_ready_command>},
    {"whisper_has_available_models", Mode::task, {}, nullptr, plain<we::whisper_has_available_models_command>},
    {"whisper_is_model_loaded", Mode::task, {}, nullptr, plain<we::whisper_is_model_loaded_command>},
    {"whisper_get_current_model", Mode::task, {}, nullptr, plain<we::whisper_get_current_model_command>},
    {"whisper_load_model", Mode::task, {arg("modelName", Type::text)}, nullptr, whisper_load_model},
    {"whisper_get_available_models", Mode::task, {}, nullptr, plain<we::whisper_get_available_models_command>},
    {"whisper_init", Mode::task, {}, nullptr, plain<we::whisper_init_command>},
};

// The group only views kEntries through a span, which stays valid because both have static
// storage.
constexpr Group kGroup{"whisper", kEntries};

}  // namespace

const Group& whisper_group() { return kGroup; }

}  // namespace app_lib::commands
