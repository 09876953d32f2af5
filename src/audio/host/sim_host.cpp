/*
 * Simulates an audio host in memory, with scripted devices, permissions, errors and events, and
 * streams that run on real threads. The host and its device handles share one mutex-guarded state,
 * which the handles hold weakly; building a stream looks the device up there, starts a core with
 * its own thread and lists that core for scripting. Stream callbacks and injected errors run on
 * the core's thread, so scripted calls are queued to it as jobs and wait for the result. Changes
 * to the state are made under its lock, while events are posted and stream jobs run after the lock
 * is released, which lets callbacks call back into the host.
 */
#include "audio/host/sim_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/host/event_dispatcher.h"
#include "audio/host/sim_signal.h"

namespace app_lib::audio::host {

namespace {

using Clock = std::chrono::steady_clock;

// What one output stream has played, filled on its device thread.
struct PlaybackTally {
  // Taken by the device thread while it adds a buffer, by play() and by SimHost::playbacks(). The
  // tally is held by both the core and the host's list, so the figures outlive the stream.
  std::mutex mutex;
  SimPlayback playback;
};

// One stream's device thread and everything it touches. An input stream
// pulls its source into the data callback; an output stream asks its
// output callback to fill each buffer and tallies what was written.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  // The tally selects the direction: with one, produce() takes the output path through play_one();
  // without one, it reads the source and calls on_data. The constructor starts no thread, because
  // shared_from_this() works only once a shared_ptr owns the object.
  StreamCore(sim::SignalSource source, const StreamRequest& request, std::size_t frames, SimPacing pacing,
             std::optional<std::string> play_error, std::optional<std::string> pause_error, DataCallback on_data,
             ErrorCallback on_error, OutputCallback on_output = {}, std::shared_ptr<PlaybackTally> tally = {})
      : source_(std::move(source)),
        format_(request.sample_format),
        channels_(request.channels),
        rate_(request.sample_rate),
        frames_(frames),
        pacing_(pacing),
        play_error_(std::move(play_error)),
        pause_error_(std::move(pause_error)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        on_output_(std::move(on_output)),
        tally_(std::move(tally)),
        floats_(frames * request.channels),
        // 8-byte words keep every sample type aligned.
        bytes_((frames * request.channels * sample_format_bytes(request.sample_format) + 7) / 8) {}

  // The lock is held until thread_id_ is set. run() begins by taking the same mutex, so no
  // callback can compare against an id that isn't there yet. The thread's own shared_ptr keeps the
  // core alive until run() returns, which takes a shut_down().
  void start() {
    std::lock_guard lock(mutex_);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    thread_id_ = thread_.get_id();
  }

  // Moving the thread out under the lock makes a second call harmless, as it finds nothing
  // joinable. The join happens without the lock, since run() needs the mutex to see stop_ and
  // finish.
  void shut_down() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // dropped from its own callback; the thread holds the core
    } else {
      thread.join();
    }
  }

  // Fails for good once the device is gone, and on each call while play_error_ is set. On a stream
  // whose source has run dry it succeeds, but run() stays idle because exhausted_ isn't reset.
  std::expected<void, std::string> play() {
    std::lock_guard lock(mutex_);
    if (failed_) return std::unexpected(std::string(kDeviceGoneText));
    if (play_error_) return std::unexpected(*play_error_);
    playing_ = true;
    if (tally_) {
      // The tally's mutex is nested inside mutex_ here. Elsewhere it is taken on its own, so the
      // opposite order doesn't occur and the two can't deadlock; keep it that way.
      std::lock_guard tally_lock(tally_->mutex);
      tally_->playback.started = true;
    }
    cv_.notify_all();
    return {};
  }

  // A scripted pause_error_ leaves the stream playing. Otherwise it waits for a callback in
  // progress to end, except on the device thread itself: that thread is the one that clears
  // in_data_, so a callback that pauses its own stream would wait forever.
  std::expected<void, std::string> pause() {
    std::unique_lock lock(mutex_);
    if (pause_error_) return std::unexpected(*pause_error_);
    playing_ = false;
    cv_.notify_all();
    // Nothing is delivered once pause() has answered.
    if (std::this_thread::get_id() != thread_id_) cv_.wait(lock, [this] { return !in_data_; });
    return {};
  }

  // Runs on the device thread and waits for it; inline when called there.
  std::size_t deliver(std::size_t buffers) {
    // Returns the number of buffers made, which may be lower than asked. With 480-frame buffers
    // and 1000 frames left in the source, asking for 5 makes 480, 480 and 40 frames, then reads
    // nothing and returns 3.
    return run_job([this, buffers] {
      std::size_t made = 0;
      for (std::size_t i = 0; i < buffers; ++i) {
        {
          std::lock_guard lock(mutex_);
          // Checked again before each buffer, as the callback of the previous one may have paused
          // the stream.
          if (!playing_ || failed_ || stop_) break;
        }
        if (!produce()) break;
        ++made;
      }
      return made;
    });
  }

  // Runs as a job so that the error callback comes on the device thread and can't overlap a data
  // callback. With pause_first the stream is also marked failed and play() is refused from then
  // on; without it, the stream carries on after the report. The returned zero only satisfies the
  // job type.
  void fail(StreamError error, bool pause_first) {
    run_job([this, error = std::move(error), pause_first] {
      if (pause_first) {
        std::lock_guard lock(mutex_);
        playing_ = false;
        failed_ = true;
      }
      if (on_error_) on_error_(error);
      return std::size_t{0};
    });
  }

 private:
  // Callers on other threads block until the device thread has run the job, so they must not hold
  // a mutex that the job or a user callback needs.
  std::size_t run_job(std::function<std::size_t()> job) {
    // Queueing from the device thread would wait for a job that only this thread can run.
    if (std::this_thread::get_id() == thread_id_) return job();
    auto task = std::make_shared<std::packaged_task<std::size_t()>>(std::move(job));
    std::future<std::size_t> done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock as the push. A job queued before the stop is still drained at
      // the end of run(); one arriving later might find the loop gone, and its future would never
      // be ready.
      if (stop_) return 0;
      jobs_.push_back(task);
    }
    cv_.notify_all();
    return done.get();
  }

  // One buffer from the source to the data callback, or from the output
  // callback to the tally; false when the source has nothing more.
  bool produce() {
    if (tally_) return play_one();
    // Read without the lock: after construction only the device thread touches the source and the
    // two scratch buffers.
    const std::size_t frames = source_.read(floats_.data(), frames_);
    if (frames == 0) {
      std::lock_guard lock(mutex_);
      exhausted_ = true;
      return false;
    }
    sim::convert_samples(floats_.data(), frames * channels_, format_, bytes_.data());
    {
      std::lock_guard lock(mutex_);
      // Testing playing_ and setting in_data_ under one lock closes the gap with pause(). Either
      // pause() came first and this buffer is dropped, or it sees in_data_ and waits for the
      // callback to end.
      if (!playing_ || stop_) return false;
      in_data_ = true;
    }
    // Called without the lock, so the callback may play, pause or release its own stream. The
    // buffer points into bytes_, which the next round overwrites, so the data is good only during
    // the call.
    if (on_data_) {
      InputBuffer buffer;
      buffer.format = format_;
      buffer.channels = channels_;
      buffer.frames = frames;
      buffer.data = bytes_.data();
      on_data_(buffer);
    }
    {
      std::lock_guard lock(mutex_);
      in_data_ = false;
      // A short read marks the end: the partial buffer has been delivered with its true frame
      // count, and run() won't ask the source again.
      if (frames < frames_) exhausted_ = true;
    }
    // Wakes a pause() that is waiting for in_data_ to clear.
    cv_.notify_all();
    return true;
  }

  // Output counterpart of produce(), with the same handshake with pause(). It hands out full
  // buffers of frames_ and returns false only when the stream is paused or stopping.
  bool play_one() {
    {
      std::lock_guard lock(mutex_);
      if (!playing_ || stop_) return false;
      in_data_ = true;
    }
    // Anything the callback leaves unwritten shows as sound.
    std::fill(bytes_.begin(), bytes_.end(), ~std::uint64_t{0});
    if (on_output_) on_output_(OutputBuffer{format_, channels_, frames_, bytes_.data()});
    // Counts samples, not frames, that have at least one nonzero byte. For I16 the width is 2, so
    // sample 3 covers bytes 6 and 7 and adds one however many of them are set.
    std::uint64_t sounding = 0;
    const std::size_t width = sample_format_bytes(format_);
    const auto* bytes = reinterpret_cast<const unsigned char*>(bytes_.data());
    for (std::size_t i = 0; i < frames_ * channels_; ++i) {
      if (std::any_of(bytes + i * width, bytes + (i + 1) * width, [](unsigned char b) { return b != 0; })) ++sounding;
    }
    {
      std::lock_guard tally_lock(tally_->mutex);
      tally_->playback.frames += frames_;
      tally_->playback.nonzero_samples += sounding;
    }
    {
      std::lock_guard lock(mutex_);
      in_data_ = false;
    }
    cv_.notify_all();
    return true;
  }

  // Holds mutex_ except while a job or produce() runs, as both lock it themselves and call user
  // code. Each pass serves queued jobs first, then decides whether the stream should run, then
  // waits for the clock if it is paced.
  void run() {
    std::unique_lock lock(mutex_);
    // The playing time of one buffer: 480 frames at 48000 Hz give 10 ms. The lower bound of 1
    // keeps the division defined for a zero rate.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(frames_) / static_cast<double>(std::max<std::uint32_t>(rate_, 1))));
    Clock::time_point next = Clock::now();
    bool was_running = false;
    while (!stop_) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        (*job)();
        lock.lock();
        continue;
      }
      // Under manual pacing this is never true, so buffers come only from deliver() jobs.
      const bool running = playing_ && !failed_ && !exhausted_ && pacing_ != SimPacing::manual && source_.delivers();
      if (!running) {
        was_running = false;
        // Needs no predicate, because the loop tests everything again after each wakeup. Any code
        // that changes what the loop looks at must therefore notify cv_, or the thread sleeps on.
        cv_.wait(lock);
        continue;
      }
      // On leaving idle the clock restarts at now: the first buffer is made at once and the time
      // spent paused isn't made up.
      if (!was_running) {
        next = Clock::now();
        was_running = true;
      }
      // A wakeup before the due time loops back, so jobs, pauses and stops are handled without
      // waiting out the period. With a 10 ms period, a buffer due at 100 ms but reached at 135 ms
      // moves next to 125, not 110, which limits the backlog. Other pacing skips the clock and
      // makes buffers back to back.
      if (pacing_ == SimPacing::real_time) {
        const auto now = Clock::now();
        if (now < next) {
          cv_.wait_until(lock, next);
          continue;
        }
        // After a stall, catch up at most one buffer rather than bursting.
        next = std::max(next + period, now - period);
      }
      lock.unlock();
      produce();
      lock.lock();
    }
    // Jobs that raced the stop still get their answer.
    while (!jobs_.empty()) {
      // stop_ is set by now, so a drained deliver() job makes nothing and returns 0, while a
      // fail() job still reaches the error callback.
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
    }
  }

  sim::SignalSource source_;
  const SampleFormat format_;
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  const std::size_t frames_;
  const SimPacing pacing_;
  const std::optional<std::string> play_error_;
  const std::optional<std::string> pause_error_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  OutputCallback on_output_;
  std::shared_ptr<PlaybackTally> tally_;
  std::vector<float> floats_;
  // Sized in whole words, rounded up: 3 mono I16 frames take 6 bytes, and (6 + 7) / 8 gives 1
  // word; 480 stereo I16 frames take 1920 bytes, or 240 words.
  std::vector<std::uint64_t> bytes_;

  // Guards the job queue, the flags below and thread_. It must not be held while a user callback
  // runs.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<std::packaged_task<std::size_t()>>> jobs_;
  bool playing_ = false;
  bool failed_ = false;
  bool exhausted_ = false;
  bool in_data_ = false;
  bool stop_ = false;
  std::thread thread_;
  // Kept apart from thread_, because shut_down() moves the thread out and leaves thread_ without
  // an id while pause() and run_job() may still need the comparison.
  std::thread::id thread_id_;
};

// The handle the user owns; destroying it ends the device thread. The host keeps only a weak
// reference to the core, so an open stream is kept by its user and not by the host.
template <class Base>
class SimStream final : public Base {
 public:
  explicit SimStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  ~SimStream() override { core_->shut_down(); }
  std::expected<void, std::string> play() override { return core_->play(); }
  std::expected<void, std::string> pause() override { return core_->pause(); }

 private:
  std::shared_ptr<StreamCore> core_;
};

}  // namespace

struct SimHost::State {
  struct Entry {
    // Identifies one plugging-in, not a name. A device removed and added again under the same name
    // gets a new uid, so handles from before keep reporting that the device is gone.
    std::uint64_t uid = 0;
    SimDevice spec;
  };

  mutable std::mutex mutex;
  std::vector<Entry> devices;
  std::uint64_t next_uid = 0;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::vector<PlaybackClient> clients;
  PermissionStatus permission = PermissionStatus::authorized;
  bool grant_on_request = true;
  std::optional<std::string> permission_error;
  // Held strongly and not pruned, so playbacks() still reports streams that have been closed.
  std::vector<std::shared_ptr<PlaybackTally>> playbacks;
  // One entry is used up per devices() call: a text makes that call fail, an empty optional lets
  // it succeed.
  std::deque<std::optional<std::string>> enumeration_script;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<StreamCore>>> streams;
  std::shared_ptr<EventDispatcher> events = EventDispatcher::create();

  // The caller must hold the mutex, and for as long as it uses the result, since the pointer goes
  // into `devices` and a change to that vector can invalidate it.
  const Entry* find_locked(std::uint64_t uid) const {
    for (const Entry& entry : devices) {
      if (entry.uid == uid) return &entry;
    }
    return nullptr;
  }

  // Open streams of the devices named `name`.
  std::vector<std::shared_ptr<StreamCore>> streams_of(std::string_view name) const {
    // The lock covers only the lookup. The returned shared pointers keep the cores alive, so
    // callers can run jobs on them without holding the state's mutex.
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> uids;
    for (const Entry& entry : devices) {
      if (entry.spec.name == name) uids.push_back(entry.uid);
    }
    return streams_locked(uids);
  }

  // Works from uids rather than names so that unplug() can call it after erasing the devices.
  // Cores whose streams are gone are skipped. The caller holds the mutex.
  std::vector<std::shared_ptr<StreamCore>> streams_locked(const std::vector<std::uint64_t>& uids) const {
    std::vector<std::shared_ptr<StreamCore>> out;
    for (const auto& [uid, weak] : streams) {
      if (std::find(uids.begin(), uids.end(), uid) == uids.end()) continue;
      if (auto core = weak.lock()) out.push_back(std::move(core));
    }
    return out;
  }
};

namespace {

// Names, directions and configurations are answered from the copy taken when the handle was made.
// Building a stream instead fetches the current entry by uid, so it sees an unplugging.
class SimDeviceHandle final : public Device {
 public:
  SimDeviceHandle(std::weak_ptr<SimHost::State> state, std::uint64_t uid, SimDevice spec)
      : state_(std::move(state)), uid_(uid), spec_(std::move(spec)) {}

  std::expected<std::string, std::string> name() const override {
    if (spec_.name_error) return std::unexpected(*spec_.name_error);
    return spec_.name;
  }
  // The id is the name and is given even when name_error makes name() fail. Devices that share a
  // name therefore share an id.
  std::string id() const override { return spec_.name; }
  bool supports_input() const override { return spec_.input; }
  bool supports_output() const override { return spec_.output; }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (!spec_.input) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    if (spec_.input_config_error) return std::unexpected(*spec_.input_config_error);
    return spec_.config;
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (!spec_.output) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    if (spec_.output_config_error) return std::unexpected(*spec_.output_config_error);
    return spec_.config;
  }
  std::optional<Transport> transport() const override { return spec_.transport; }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamRequest& request,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) const override {
    auto state = state_.lock();
    auto live = live_spec(state);
    if (!live) return std::unexpected(std::move(live.error()));
    const SimDevice& spec = *live;
    // Output-only devices are accepted too, so a recording can be taken from an output; only a
    // device with neither direction is refused.
    if (!spec.input && !spec.output) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    if (spec.build_error) return std::unexpected(*spec.build_error);
    if (request.sample_rate == 0 || request.channels == 0) return std::unexpected(std::string(kConfigNotSupportedText));
    auto source = sim::SignalSource::make(spec.signal, spec.config, request.sample_rate, request.channels);
    if (!source) return std::unexpected(source.error());
    const std::size_t frames = callback_frames(spec, request);
    auto core = std::make_shared<StreamCore>(std::move(*source), request, frames, spec.pacing, spec.play_error,
                                             spec.pause_error, std::move(on_data), std::move(on_error));
    // Started before it is listed, so scripting never meets a core without its thread.
    core->start();
    auto stream = std::make_unique<SimStream<InputStream>>(core);
    // The device may have been unplugged since live_spec(). Returning here destroys `stream`,
    // which stops and joins the thread just started.
    if (!list_stream(*state, std::move(core))) return std::unexpected(std::string(kDeviceGoneText));
    return stream;
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const StreamRequest& request, OutputCallback on_data, ErrorCallback on_error) const override {
    auto state = state_.lock();
    auto live = live_spec(state);
    if (!live) return std::unexpected(std::move(live.error()));
    const SimDevice& spec = *live;
    if (!spec.output) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    if (spec.build_error) return std::unexpected(*spec.build_error);
    if (request.sample_rate == 0 || request.channels == 0) return std::unexpected(std::string(kConfigNotSupportedText));
    // The output's own clock asks for buffers; nothing consumes them faster.
    const SimPacing pacing = spec.pacing == SimPacing::manual ? SimPacing::manual : SimPacing::real_time;
    // Only fills the core's source slot: with a tally set, produce() doesn't read it, though run()
    // still asks it whether it delivers.
    auto source = sim::SignalSource::make(SimSignal{}, spec.config, request.sample_rate, request.channels);
    if (!source) return std::unexpected(source.error());
    const std::size_t frames = callback_frames(spec, request);
    auto tally = std::make_shared<PlaybackTally>();
    // Filled in before the core starts and before the tally is listed, while no other thread can
    // see it, so no lock is needed.
    tally->playback.device = spec.name;
    tally->playback.config = StreamConfig{request.sample_rate, request.channels, request.sample_format};
    auto core = std::make_shared<StreamCore>(std::move(*source), request, frames, pacing, spec.play_error,
                                             spec.pause_error, DataCallback{}, std::move(on_error), std::move(on_data),
                                             tally);
    core->start();
    auto stream = std::make_unique<SimStream<OutputStream>>(core);
    if (!list_stream(*state, std::move(core), std::move(tally))) {
      return std::unexpected(std::string(kDeviceGoneText));
    }
    return stream;
  }

  std::uint64_t uid() const { return uid_; }

 private:
  // The device as scripted now; an error once it was unplugged.
  std::expected<SimDevice, std::string> live_spec(const std::shared_ptr<SimHost::State>& state) const {
    if (!state) return std::unexpected(std::string(kDeviceGoneText));
    std::lock_guard lock(state->mutex);
    const SimHost::State::Entry* entry = state->find_locked(uid_);
    if (!entry) return std::unexpected(std::string(kDeviceGoneText));
    return entry->spec;
  }

  // The device's own setting wins over the request. A request for 0 frames is raised to 1, since
  // an empty buffer would give run() a period of zero.
  static std::size_t callback_frames(const SimDevice& spec, const StreamRequest& request) {
    if (spec.callback_frames != 0) return spec.callback_frames;
    return std::max<std::uint32_t>(1, request.buffer_frames.value_or(kDefaultBufferFrames));
  }

  // Lists a started stream for scripting, unless the device went away
  // meanwhile.
  bool list_stream(SimHost::State& state, std::shared_ptr<StreamCore> core,
                   std::shared_ptr<PlaybackTally> tally = nullptr) const {
    // The check and the insertion share one lock with unplug(). Either the stream is listed in
    // time to be failed, or the device is already gone and listing is refused.
    std::lock_guard lock(state.mutex);
    if (!state.find_locked(uid_)) return false;
    std::erase_if(state.streams, [](const auto& item) { return item.second.expired(); });
    state.streams.emplace_back(uid_, std::move(core));
    if (tally) state.playbacks.push_back(std::move(tally));
    return true;
  }

  std::weak_ptr<SimHost::State> state_;
  std::uint64_t uid_;
  SimDevice spec_;
};

}  // namespace

std::shared_ptr<SimHost> SimHost::create(SimConfig config) {
  return std::shared_ptr<SimHost>(new SimHost(std::move(config)));
}

// Uids are incremented before use and so start at 1. Devices given here raise no event, unlike
// those added later.
SimHost::SimHost(SimConfig config) : state_(std::make_shared<State>()) {
  for (SimDevice& device : config.devices) state_->devices.push_back({++state_->next_uid, std::move(device)});
  state_->default_input = std::move(config.default_input);
  state_->default_output = std::move(config.default_output);
  state_->clients = std::move(config.playback_clients);
  state_->permission = config.microphone_permission;
  state_->grant_on_request = config.grant_on_request;
  state_->permission_error = std::move(config.microphone_permission_error);
}

// Streams still open keep running, as they own their cores. Device handles left behind fail to
// build streams once the state is gone.
SimHost::~SimHost() { state_->events->stop(); }

// A scripted outcome comes before the real list. After {"busy", nullopt}, the first call fails
// with "busy", the second lists the devices, and later calls list them as usual.
std::expected<std::vector<DevicePtr>, std::string> SimHost::devices() {
  std::lock_guard lock(state_->mutex);
  if (!state_->enumeration_script.empty()) {
    std::optional<std::string> outcome = std::move(state_->enumeration_script.front());
    state_->enumeration_script.pop_front();
    if (outcome) return std::unexpected(std::move(*outcome));
  }
  std::vector<DevicePtr> out;
  for (const State::Entry& entry : state_->devices) {
    out.push_back(std::make_shared<SimDeviceHandle>(state_, entry.uid, entry.spec));
  }
  return out;
}

DevicePtr SimHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_input) return nullptr;
  for (const State::Entry& entry : state_->devices) {
    // The direction must fit as well as the name, so an output-only device of the same name is
    // passed over. If nothing fits, the answer is null, the same as with no default set.
    if (entry.spec.input && entry.spec.name == *state_->default_input) {
      return std::make_shared<SimDeviceHandle>(state_, entry.uid, entry.spec);
    }
  }
  return nullptr;
}

DevicePtr SimHost::default_output_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_output) return nullptr;
  for (const State::Entry& entry : state_->devices) {
    if (entry.spec.output && entry.spec.name == *state_->default_output) {
      return std::make_shared<SimDeviceHandle>(state_, entry.uid, entry.spec);
    }
  }
  return nullptr;
}

std::expected<bool, std::string> SimHost::output_running(const Device& output) {
  // A device of another back end has no uid to look up here and is refused. The running flag then
  // comes from the live entry, not from the handle's copy, so it follows set_output_running().
  const auto* handle = dynamic_cast<const SimDeviceHandle*>(&output);
  if (!handle) return std::unexpected(std::string(kStreamTypeNotSupportedText));
  std::lock_guard lock(state_->mutex);
  const State::Entry* entry = state_->find_locked(handle->uid());
  if (!entry) return std::unexpected(std::string(kDeviceGoneText));
  if (!entry->spec.output) return std::unexpected(std::string(kStreamTypeNotSupportedText));
  return entry->spec.running;
}

std::expected<std::vector<PlaybackClient>, std::string> SimHost::playback_clients() {
  std::lock_guard lock(state_->mutex);
  return state_->clients;
}

std::expected<Subscription, std::string> SimHost::subscribe(std::function<void(HostEvent)> on_event) {
  return state_->events->subscribe(std::move(on_event));
}

std::expected<PermissionStatus, std::string> SimHost::microphone_permission() {
  std::lock_guard lock(state_->mutex);
  if (state_->permission_error) return std::unexpected(*state_->permission_error);
  return state_->permission;
}

std::expected<bool, std::string> SimHost::request_microphone_permission() {
  std::lock_guard lock(state_->mutex);
  if (state_->permission_error) return std::unexpected(*state_->permission_error);
  // Only an undecided permission is settled by asking, and the outcome sticks. A denied or
  // restricted one stays as it is and answers false.
  if (state_->permission == PermissionStatus::not_determined) {
    state_->permission = state_->grant_on_request ? PermissionStatus::authorized : PermissionStatus::denied;
  }
  return state_->permission == PermissionStatus::authorized;
}

void SimHost::add_device(SimDevice device) {
  {
    std::lock_guard lock(state_->mutex);
    state_->devices.push_back({++state_->next_uid, std::move(device)});
  }
  state_->events->post(HostEvent::devices_changed);
}

// Removes every device of that name. Streams get their error before the events are posted, so a
// subscriber told of the change can rely on the streams having failed already. An unknown name
// returns false and posts nothing.
bool SimHost::unplug(std::string_view name) {
  std::vector<std::shared_ptr<StreamCore>> streams;
  bool was_default_input = false;
  bool was_default_output = false;
  {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint64_t> uids;
    for (const State::Entry& entry : state_->devices) {
      if (entry.spec.name != name) continue;
      uids.push_back(entry.uid);
      // Noted before the entries are erased. The default name itself isn't cleared, so the lookup
      // finds nothing until a fitting device of that name is added again.
      was_default_input |= entry.spec.input && state_->default_input == name;
      was_default_output |= entry.spec.output && state_->default_output == name;
    }
    if (uids.empty()) return false;
    std::erase_if(state_->devices, [&](const State::Entry& entry) { return entry.spec.name == name; });
    streams = state_->streams_locked(uids);
  }
  // fail() waits for each device thread, and an error callback may call the host, so the state's
  // mutex has to be free here.
  for (const auto& core : streams) {
    core->fail(StreamError{StreamError::Kind::device_gone, std::string(kDeviceGoneText)}, true);
  }
  state_->events->post(HostEvent::devices_changed);
  if (was_default_input) state_->events->post(HostEvent::default_input_changed);
  if (was_default_output) state_->events->post(HostEvent::default_output_changed);
  return true;
}

void SimHost::set_default_input(std::optional<std::string> name) {
  {
    std::lock_guard lock(state_->mutex);
    state_->default_input = std::move(name);
  }
  state_->events->post(HostEvent::default_input_changed);
}

void SimHost::set_default_output(std::optional<std::string> name) {
  {
    std::lock_guard lock(state_->mutex);
    state_->default_output = std::move(name);
  }
  state_->events->post(HostEvent::default_output_changed);
}

// The event is posted even if no device matches or the flag doesn't change. Existing streams
// aren't affected, because the flag is only what output_running() reports.
void SimHost::set_output_running(std::string_view name, bool running) {
  {
    std::lock_guard lock(state_->mutex);
    for (State::Entry& entry : state_->devices) {
      if (entry.spec.name == name) entry.spec.running = running;
    }
  }
  state_->events->post(HostEvent::device_state_changed);
}

void SimHost::set_playback_clients(std::vector<PlaybackClient> clients) {
  {
    std::lock_guard lock(state_->mutex);
    state_->clients = std::move(clients);
  }
  state_->events->post(HostEvent::playback_clients_changed);
}

void SimHost::set_microphone_permission(PermissionStatus status, bool grant_on_request) {
  std::lock_guard lock(state_->mutex);
  state_->permission = status;
  state_->grant_on_request = grant_on_request;
}

void SimHost::set_microphone_permission_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->permission_error = std::move(error);
}

std::vector<SimPlayback> SimHost::playbacks() const {
  std::vector<std::shared_ptr<PlaybackTally>> tallies;
  {
    std::lock_guard lock(state_->mutex);
    // Copying the pointers lets the state's lock go before each tally is locked, so a busy device
    // thread doesn't hold up the rest of the host.
    tallies = state_->playbacks;
  }
  std::vector<SimPlayback> out;
  for (const auto& tally : tallies) {
    std::lock_guard lock(tally->mutex);
    out.push_back(tally->playback);
  }
  return out;
}

void SimHost::script_enumeration(std::vector<std::optional<std::string>> outcomes) {
  std::lock_guard lock(state_->mutex);
  // Replaces what is left of an earlier script instead of adding to it; an empty list restores
  // normal enumeration.
  state_->enumeration_script.assign(std::make_move_iterator(outcomes.begin()), std::make_move_iterator(outcomes.end()));
}

// Reports the error on each open stream of that name and returns after the callbacks have run. The
// streams stay playable, unlike after unplug().
void SimHost::inject_stream_error(std::string_view name, std::string text) {
  for (const auto& core : state_->streams_of(name)) core->fail(StreamError{StreamError::Kind::backend, text}, false);
}

// `buffers` applies to each stream, not to the total: asking for 3 with two playing streams
// returns 6 if neither runs short. Paused streams add nothing.
std::size_t SimHost::deliver(std::string_view name, std::size_t buffers) {
  std::size_t made = 0;
  for (const auto& core : state_->streams_of(name)) made += core->deliver(buffers);
  return made;
}

// Goes through the current device list, so streams of an unplugged device no longer count even
// while their owners hold them.
std::size_t SimHost::open_stream_count(std::string_view name) const { return state_->streams_of(name).size(); }

void SimHost::flush_events() { state_->events->flush(); }

}  // namespace app_lib::audio::host
