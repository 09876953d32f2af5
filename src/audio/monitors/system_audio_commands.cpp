/*
 * Switches the system-audio detector on and off for the front end and passes its reports on as
 * events. The slot holds a detector exactly while monitoring counts as active, so its presence is
 * the only state the commands test. Each command over the slot holds the slot's mutex from that
 * test to its answer, which keeps two starts or two stops from both succeeding.
 */
#include "audio/monitors/system_audio_commands.h"

#include <mutex>
#include <utility>
#include <variant>

#include "common/log.h"

namespace app_lib::audio::system_audio_commands {

namespace log = common::log;
using nlohmann::ordered_json;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::system_audio_commands";
}  // namespace

system_detector::SystemAudioCallback event_forwarder(EventSender send) {
  return [send = std::move(send)](system_detector::SystemAudioEvent event) {
    if (auto* started = std::get_if<system_detector::SystemAudioStarted>(&event)) {
      log::info(kTarget, "System audio started by apps: {}", system_detector::debug_list(started->apps));
      ordered_json names = ordered_json::array();
      for (const std::string& name : started->apps) names.push_back(name);
      send("system-audio-started", names);
      return;
    }
    send("system-audio-stopped", ordered_json(nullptr));
    log::info(kTarget, "System audio stopped");
  };
}

// The slot's std::mutex cannot be left unusable by a failed holder, so the
// "Failed to acquire detector lock: " answers never arise here.
CommandAnswer start_system_audio_monitoring(SystemAudioDetectorSlot& slot, EventSender send,
                                            system_detector::DetectorEnvironment environment) {
  std::lock_guard lock(slot.mutex);
  if (slot.detector) return std::unexpected(std::string("System audio monitoring is already active"));
  // Built in place because a detector can be neither copied nor moved.
  slot.detector.emplace(std::move(environment));
  slot.detector->start(event_forwarder(std::move(send)));
  return ordered_json(nullptr);
}

CommandAnswer stop_system_audio_monitoring(SystemAudioDetectorSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.detector) return std::unexpected(std::string("System audio monitoring is not active"));
  // This waits for the listener thread and for a callback in progress while slot.mutex is held, so
  // an EventSender must not call back into these commands.
  slot.detector->stop();
  slot.detector.reset();
  return ordered_json(nullptr);
}

CommandAnswer get_system_audio_monitoring_status(SystemAudioDetectorSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // Tells whether a detector is in the slot, not whether sound is playing.
  return ordered_json(slot.detector.has_value());
}

bool check_system_audio_permissions(host::Host& host) { return host.devices().has_value(); }

}  // namespace app_lib::audio::system_audio_commands
