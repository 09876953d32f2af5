/*
 * Turns the output tap into a stream of floats that a consumer awaits one at a time. A task on the
 * runtime owns the tap, gathers its samples into lists and sends them over one channel; next()
 * takes the lists apart again. A second channel runs the other way and carries the stop signal,
 * sent when the SystemAudioStream is released or overwritten. The task's end releases the tap and
 * so closes the recording.
 */
#include "audio/capture/system.h"

#include <utility>

#include "audio/capture/core_audio.h"
#include "common/log.h"
#include "runtime/runtime.h"

namespace app_lib::audio::capture::system {

namespace log = common::log;
using core_audio::CoreAudioCapture;
using core_audio::CoreAudioStream;
using core_audio::PollState;

namespace {

// Ends on a stop signal, on the end of the tap or when a list can't be sent. Owning the tap by
// value ties the recording's life to this task.
boost::asio::awaitable<void> forward_samples(CoreAudioStream stream, runtime::Sender<std::vector<float>> lists,
                                             runtime::Receiver<std::monostate> stop) {
  std::vector<float> list;
  list.reserve(kForwardBatch);
  // True just after a wake-up, so that the tap is polled once before the stop channel is looked at
  // again. A stop sent during the wait is therefore seen only after the next wake-up and that
  // poll.
  bool resumed = false;
  for (;;) {
    // A released stop sender is no stop signal; only a received one is.
    if (!resumed && stop.try_recv().has_value()) break;
    resumed = false;
    const auto polled = stream.poll();
    if (polled.state == PollState::sample) {
      list.push_back(polled.sample);
      if (list.size() >= kForwardBatch) {
        // Sends a copy, so `list` keeps its capacity for the next round. A failed send ends the
        // task.
        if (!lists.send(list).has_value()) break;
        list.clear();
      }
      continue;
    }
    if (polled.state == PollState::ended) break;
    co_await stream.woken();
    resumed = true;
  }
  // Hands over what is left of an unfinished list; the result is ignored because the reader may be
  // gone.
  if (!list.empty()) (void)lists.send(std::move(list));
}

}  // namespace

SystemAudioStream& SystemAudioStream::operator=(SystemAudioStream&& other) noexcept {
  // Without this check, assigning a stream to itself would release its own channels.
  if (this != &other) {
    release();
    // The exchange leaves `other` without a sender, so its destructor sends no stop to the task
    // that now belongs to this stream.
    stop_sender_ = std::exchange(other.stop_sender_, std::nullopt);
    samples_ = std::exchange(other.samples_, std::nullopt);
    current_ = std::move(other.current_);
    position_ = other.position_;
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

SystemAudioStream::~SystemAudioStream() { release(); }

// The signal must be sent before the sender is dropped, since forward_samples() does not take a
// lost sender for a stop. Repeated calls do nothing more.
void SystemAudioStream::release() {
  if (stop_sender_) {
    (void)stop_sender_->send(std::monostate{});
    stop_sender_.reset();
  }
  samples_.reset();
}

boost::asio::awaitable<std::optional<float>> SystemAudioStream::next() {
  // A loop, not a single test, so that an empty list is skipped. With a list of 3 the positions 0,
  // 1 and 2 are served, and the fourth call waits for the next list.
  while (position_ >= current_.size()) {
    if (!samples_) co_return std::nullopt;
    auto list = co_await samples_->recv();
    if (!list) co_return std::nullopt;
    current_ = std::move(*list);
    position_ = 0;
  }
  co_return current_[position_++];
}

std::expected<std::vector<std::string>, std::string> SystemAudioCapture::list_system_devices() {
  std::shared_ptr<host::Host> host = host::default_host();
  return list_system_devices(*host);
}

std::expected<std::vector<std::string>, std::string> SystemAudioCapture::list_system_devices(host::Host& host) {
  auto devices = host.devices();
  if (!devices) return std::unexpected("Failed to enumerate output devices: " + devices.error());
  std::vector<std::string> names;
  for (const host::DevicePtr& device : *devices) {
    // Devices that can't play are left out, and so are those whose name can't be read; neither
    // makes the listing fail.
    if (!device->supports_output()) continue;
    if (auto name = device->name()) names.push_back(std::move(*name));
  }
  return names;
}

std::expected<SystemAudioStream, std::string> SystemAudioCapture::start_system_audio_capture() {
  log::info(kLogTarget, "Starting system capture from the default output's monitor");
  // Checked first, so nothing has been opened when there is no runtime to run the forwarding task.
  const std::optional<runtime::RuntimeHandle> runtime = runtime::RuntimeHandle::current();
  if (!runtime) return std::unexpected(std::string("System audio capture needs an asynchronous runtime"));
  auto prepared = CoreAudioCapture::create();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto stream = CoreAudioCapture::stream(std::move(*prepared));
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::uint32_t rate = stream->current_sample_rate();
  auto [list_sender, list_receiver] = runtime::channel<std::vector<float>>();
  auto [stop_sender, stop_receiver] = runtime::channel<std::monostate>();
  // The task's handle is not kept: the returned stream governs the task through the two channels
  // alone.
  runtime->spawn(forward_samples(std::move(*stream), std::move(list_sender), std::move(stop_receiver)));
  log::info(kLogTarget, "System capture from the default output's monitor started successfully");
  return SystemAudioStream(std::move(stop_sender), std::move(list_receiver), rate);
}

}  // namespace app_lib::audio::capture::system
