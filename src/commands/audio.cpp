// The commands served by audio capture, processing and metering, in registration order.
#include "audio/capture/commands.h"
#include "audio/devices/commands.h"
#include "audio/live_levels.h"
#include "audio/devices/permissions.h"
#include "audio/host/host.h"
#include "audio/monitors/level_monitor.h"
#include "audio/monitors/system_audio_commands.h"
#include "runtime/blocking.h"
#include "state.h"
#include "commands/dispatch.h"
#include "commands/table.h"

namespace app_lib::commands {

namespace {

// Returns a finished result, not an awaitable, so its table entry uses Mode::inline_call and fills
// the handler slot that the task commands leave null.
shell::CommandResult live_audio_levels(const Context&, shell::Call&, Args&) {
  return audio::live_levels::to_json(audio::live_levels::get_live_audio_levels());
}

// The microphone-test level meter.
boost::asio::awaitable<shell::CommandResult> start_level_monitoring(const Context&, shell::Call& call, Args& args) {
  shell::AppHandle app = call.app();
  // The callback captures the handle by value, so it does not depend on the call object still
  // being there when an update arrives. A failed emit is turned into an error text, which lets the
  // meter learn that the update did not go out.
  auto emit = [app](const audio::simple_level_monitor::AudioLevelUpdate& update) -> std::expected<void, std::string> {
    if (!app.emit("audio-levels", audio::simple_level_monitor::to_json(update))) {
      return std::unexpected(std::string("the event \"audio-levels\" could not be sent"));
    }
    return {};
  };
  // Both names must match the table entry below. deviceNames is declared required and is taken
  // directly; includeSystem may be left out and then counts as false.
  auto started = co_await audio::simple_level_monitor::start_audio_level_monitoring(
      std::move(emit), args.take<std::vector<std::string>>("deviceNames"),
      args.optional<bool>("includeSystem").value_or(false));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // nullptr becomes JSON null, the success answer of commands that have no value to report.
  co_return nullptr;
}

// There is no error path here: the stop call's outcome is not examined and the answer is null.
boost::asio::awaitable<shell::CommandResult> stop_level_monitoring(const Context&, shell::Call&, Args&) {
  audio::simple_level_monitor::stop_audio_level_monitoring();
  co_return nullptr;
}

boost::asio::awaitable<shell::CommandResult> is_level_monitoring(const Context&, shell::Call&, Args&) {
  co_return audio::simple_level_monitor::is_audio_level_monitoring();
}

// The system-audio permission prompts.
boost::asio::awaitable<shell::CommandResult> trigger_system_audio_permission(const Context&, shell::Call&, Args&) {
  // The lambda copies this shared pointer, so the host stays alive for the worker even if the
  // coroutine's own copy goes first.
  std::shared_ptr<audio::host::Host> host = audio::host::default_host();
  auto granted =
      co_await runtime::spawn_blocking([host] { return audio::permissions::trigger_system_audio_permission(*host); });
  // The error tested here is that of spawn_blocking, meaning the job itself did not complete. What
  // the permission call returned is a separate matter and is passed on as the answer below.
  if (!granted) co_return std::unexpected("Task join error: " + granted.error());
  co_return *granted;
}

boost::asio::awaitable<shell::CommandResult> request_screen_recording_permission(const Context& context,
                                                                                 shell::Call&, Args&) {
  // The launcher is dereferenced without a test, so the Context must carry one before this command
  // is served. Success answers null, which tells the caller nothing about whether the permission
  // is now held.
  auto opened = audio::permissions::request_screen_recording_permission(*context.launcher);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

// The system-audio activity detector.
boost::asio::awaitable<shell::CommandResult> system_audio_monitoring_status(const Context&, shell::Call&,
                                                                            Args& args) {
  // The slot is looked up under the name the table entry declares with managed. The status, stop
  // and start commands declare the same State::system_audio_detector, so a rename has to be made
  // in all three entries and handlers together.
  co_return audio::system_audio_commands::get_system_audio_monitoring_status(
      *args.state<SystemAudioDetectorSlot>("detectorState"));
}

boost::asio::awaitable<shell::CommandResult> stop_system_audio_monitoring(const Context&, shell::Call&, Args& args) {
  co_return audio::system_audio_commands::stop_system_audio_monitoring(
      *args.state<SystemAudioDetectorSlot>("detectorState"));
}

// Needs the call as well as the detector slot, because the detector reports through events sent by
// the app handle.
boost::asio::awaitable<shell::CommandResult> start_system_audio_monitoring(const Context&, shell::Call& call,
                                                                           Args& args) {
  shell::AppHandle app = call.app();
  // The event callback drops the result of emit, so the detector does not hear of an event that
  // could not be sent. This differs from start_level_monitoring, whose callback reports it.
  co_return audio::system_audio_commands::start_system_audio_monitoring(
      *args.state<SystemAudioDetectorSlot>("detectorState"),
      [app](std::string_view event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); });
}

boost::asio::awaitable<shell::CommandResult> check_system_audio_permissions(const Context&, shell::Call&, Args&) {
  std::shared_ptr<audio::host::Host> host = audio::host::default_host();
  auto listed =
      co_await runtime::spawn_blocking([host] { return audio::system_audio_commands::check_system_audio_permissions(*host); });
  // A worker job that fails is answered as false, the same as a check that says no, so the caller
  // gets no error. Compare trigger_system_audio_permission, which returns the join error.
  co_return listed.value_or(false);
}

// Device and permission questions: bodies in audio/devices/commands.h.
template <boost::asio::awaitable<audio::devices::CommandAnswer> (*body)()>
boost::asio::awaitable<shell::CommandResult> device_command(const Context&, shell::Call&, Args&) {
  // The body is a template argument, not a captured value, so each instantiation is a plain
  // function whose address fits the constexpr table. A body used here must take no arguments, and
  // its answer must convert to CommandResult.
  co_return co_await body();
}

// An entry holds the command's name, its mode, its arguments, then the inline handler and the
// coroutine handler. Task entries set the first handler to nullptr; get_live_audio_levels fills it
// and leaves the second to its default. Argument names here and the strings the handlers ask for
// must stay equal, since the compiler does not compare them.
constexpr Entry kEntries[] = {
    {"get_audio_devices", Mode::task, {}, nullptr, device_command<audio::devices::get_audio_devices_command>},
    {"start_audio_level_monitoring", Mode::task, {arg("deviceNames", Type::text_list), opt("includeSystem", Type::boolean)},
     nullptr, start_level_monitoring},
    {"stop_audio_level_monitoring", Mode::task, {}, nullptr, stop_level_monitoring},
    {"is_audio_level_monitoring", Mode::task, {}, nullptr, is_level_monitoring},
    {"trigger_system_audio_permission_command", Mode::task, {}, nullptr, trigger_system_audio_permission},
    {"request_screen_recording_permission_command", Mode::task, {}, nullptr, request_screen_recording_permission},
    {"has_microphone_device", Mode::task, {}, nullptr, device_command<audio::devices::has_microphone_device_command>},
    {"request_microphone_permission", Mode::task, {}, nullptr,
     device_command<audio::devices::request_microphone_permission_command>},
    {"check_microphone_permission_command", Mode::task, {}, nullptr,
     device_command<audio::devices::check_microphone_permission_command>},
    {"check_screen_recording_permission_command", Mode::task, {}, nullptr,
     device_command<audio::devices::check_screen_recording_permission_command>},
    {"get_system_audio_monitoring_status", Mode::task, {managed("detectorState", State::system_audio_detector)}, nullptr,
     system_audio_monitoring_status},
    {"stop_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}, nullptr,
     stop_system_audio_monitoring},
    {"start_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}, nullptr,
     start_system_audio_monitoring},
    {"check_system_audio_permissions_command", Mode::task, {}, nullptr, check_system_audio_permissions},
    {"list_system_audio_devices_command", Mode::task, {}, nullptr, device_command<audio::capture::list_system_audio_devices_command>},
    {"start_system_audio_capture_command", Mode::task, {}, nullptr, device_command<audio::capture::start_system_audio_capture_command>},
    {"get_active_audio_output", Mode::task, {}, nullptr,
     device_command<audio::devices::get_active_audio_output_command>},
    {"get_live_audio_levels", Mode::inline_call, {}, live_audio_levels},
};

constexpr Group kGroup{"audio", kEntries};

}  // namespace

// The group has static storage, so the reference stays valid for the whole run.
const Group& audio_group() { return kGroup; }

}  // namespace app_lib::commands
