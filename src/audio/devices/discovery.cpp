/*
 * Builds the device listing in passes over the host's devices and tests the microphone by opening
 * a short-lived stream. Both jobs exist as a blocking function that does the work and an awaitable
 * that runs it on the blocking pool. The microphone test shares one atomic flag between the
 * stream's callback and the waiting loop, and pauses and drops the stream before it reports its
 * result.
 */
#include "audio/devices/discovery.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "common/log.h"
#include "database/repositories/unicode_text.h"
#include "runtime/blocking.h"

namespace app_lib::audio::devices {

namespace log = common::log;
namespace text = database::repositories::text;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::devices::discovery";
}  // namespace

// A device that supports both directions is listed twice, once as Input and once as Output, unless
// its name holds it back from the second pass.
std::expected<std::vector<AudioDevice>, std::string> configure_macos_audio(host::Host& host) {
  std::vector<AudioDevice> out;
  auto inputs = host.devices();
  if (!inputs) return std::unexpected(inputs.error());
  for (const host::DevicePtr& device : *inputs) {
    if (!device->supports_input()) continue;
    if (auto name = device->name()) out.push_back({std::move(*name), DeviceType::Input});
  }
  auto outputs = host.devices();
  if (!outputs) return std::unexpected(outputs.error());
  for (const host::DevicePtr& device : *outputs) {
    if (!device->supports_output()) continue;
    auto name = device->name();
    if (!name) continue;
    // Built-in speakers go last (the third pass brings them back).
    if (text::to_lower(*name).find("speakers") != std::string::npos) continue;
    out.push_back({std::move(*name), DeviceType::Output});
  }
  return out;
}

// With an input "Mic" and an output "Built-in Speakers", the first passes yield only "Mic"; the
// last one then appends the speakers as an Output.
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices_blocking(host::Host& host) {
  auto listed = configure_macos_audio(host);
  if (!listed) return listed;
  auto all = host.devices();
  // The entries gathered so far are still a usable answer, so a failure here returns them.
  if (!all) return listed;
  for (const host::DevicePtr& device : *all) {
    auto name = device->name();
    if (!name) continue;
    // The comparison ignores direction and includes entries added in this loop, so two held-back
    // devices of one name give a single entry.
    const bool known = std::ranges::any_of(*listed, [&](const AudioDevice& d) { return d.name == *name; });
    if (!known) listed->push_back({std::move(*name), DeviceType::Output});
  }
  return listed;
}

boost::asio::awaitable<std::expected<std::vector<AudioDevice>, std::string>> list_audio_devices() {
  std::shared_ptr<host::Host> host = host::default_host();
  co_return co_await runtime::spawn_blocking([host] { return list_audio_devices_blocking(*host); });
}

// Success means that a buffer arrived or that there is no default input device at all. What the
// buffer holds is not examined, so silence passes as well.
std::expected<void, std::string> verify_microphone_access_blocking(host::Host& host,
                                                                   const MicrophoneCheckTiming& timing) {
  host::DevicePtr device = host.default_input_device();
  if (!device) {
    log::info(kTarget, "[verify_microphone_access] No microphone device found; skipping access check");
    return {};
  }
  auto config = device->default_input_config();
  if (!config) return std::unexpected("Failed to get microphone config: " + config.error());

  // The callback owns a share of the flag, so the flag exists for as long as the callback can
  // write to it.
  auto received = std::make_shared<std::atomic<bool>>(false);
  host::StreamRequest request;
  request.sample_rate = config->sample_rate;
  request.channels = config->channels;
  request.sample_format = host::SampleFormat::F32;
  auto stream = device->build_input_stream(
      request, [received](const host::InputBuffer&) { received->store(true); },
      [](const host::StreamError& error) {
        log::warn(kTarget, "[verify_microphone_access] test stream error: {}", error.text);
      });
  if (!stream) return std::unexpected("Cannot access microphone: " + stream.error());
  // Stops the stream before destroying it. The result of pause() is dropped because the stream
  // goes away either way.
  auto release = [&stream] {
    (void)(*stream)->pause();
    stream->reset();
  };
  if (auto started = (*stream)->play(); !started) {
    stream->reset();
    return std::unexpected("Cannot start microphone: " + started.error());
  }
  // The flag is looked at before each sleep, so a buffer that is already there ends the check
  // without another wait. With the defaults the loop lasts about 5 seconds at most; zero attempts
  // go straight to the error.
  for (std::uint32_t attempt = 0; attempt < timing.attempts; ++attempt) {
    if (received->load(std::memory_order_acquire)) {
      release();
      log::info(kTarget, "[verify_microphone_access] microphone access verified");
      return {};
    }
    if (timing.sleep) {
      timing.sleep(timing.interval);
    } else {
      std::this_thread::sleep_for(timing.interval);
    }
  }
  release();
  return std::unexpected(std::string(kMicrophonePermissionMessage));
}

boost::asio::awaitable<std::expected<void, std::string>> verify_microphone_access(std::shared_ptr<host::Host> host,
                                                                                  MicrophoneCheckTiming timing) {
  // Wrapped so the check's own failure stays apart from the job's.
  struct Outcome {
    std::expected<void, std::string> result;
  };
  auto job = co_await runtime::spawn_blocking(
      [host = std::move(host), timing = std::move(timing)] { return Outcome{verify_microphone_access_blocking(*host, timing)}; });
  // Two layers of failure: this one means the job did not complete, while the check's own error
  // travels inside Outcome and is returned unchanged.
  if (!job) co_return std::unexpected("Microphone verification task failed: " + job.error());
  co_return std::move(job->result);
}

boost::asio::awaitable<std::expected<void, std::string>> verify_microphone_access() {
  // Returns the other coroutine's awaitable without awaiting it. Both arguments are taken by value
  // and so live in that coroutine's frame, not in this call.
  return verify_microphone_access(host::default_host(), MicrophoneCheckTiming{});
}

}  // namespace app_lib::audio::devices
