/*
 * Answers questions about sound devices and playing applications by asking a PulseAudio server,
 * and turns the server's change notices into host events. A request goes through ask(), which gets
 * the shared connection from connect(), locks its loop and runs a lambda; the lambda starts
 * operations whose static callbacks copy answers into its locals, and waits for them. Change
 * notices take the opposite path: on_change() runs on the loop's thread and queues events in the
 * dispatcher. The lock order is connection_mutex_, then the loop's lock, then defaults_mutex_.
 */
#include "audio/host/pulse_host.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/host/event_dispatcher.h"
#include "audio/host/pulse_connection.h"
#include "audio/host/pulse_stream.h"

namespace app_lib::audio::host {

namespace {

using pulse::Connection;

// A missing list and a missing key both give an empty string, which the code below reads as "not
// stated".
std::string prop(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? std::string(value) : std::string();
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// An owned copy of what the server said about one sink or source. The library's structures are
// valid only while its callback runs, so nothing here may point into them.
struct DeviceInfo {
  bool is_sink = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;  // the server's identifier
  std::string description;
  pa_sample_spec spec{};
  std::string monitor_source;  // sinks
  bool is_monitor = false;     // sources
  bool running = false;
  std::string bus, api, form_factor, device_class, bluetooth_profile;

  // Works for pa_sink_info and pa_source_info alike because the fields read here have the same
  // names in both; on_sink() and on_source() fill in what differs.
  template <class Info>
  void read_common(const Info& info) {
    index = info.index;
    name = info.name ? info.name : "";
    description = info.description ? info.description : "";
    spec = info.sample_spec;
    bus = prop(info.proplist, PA_PROP_DEVICE_BUS);
    api = prop(info.proplist, PA_PROP_DEVICE_API);
    form_factor = prop(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    device_class = prop(info.proplist, PA_PROP_DEVICE_CLASS);
    bluetooth_profile = prop(info.proplist, "bluetooth.protocol");
    if (bluetooth_profile.empty()) bluetooth_profile = prop(info.proplist, "api.bluez5.profile");
  }
};

// The first matching rule wins, so the order matters: a "usb" bus, for example, beats an
// "internal" form factor. With no bus and form factor "internal" the answer is built_in labelled
// "internal"; with no bus and class "filter" it is other labelled "virtual". A device that states
// none of these gets no transport at all.
std::optional<Transport> transport_of(const DeviceInfo& info) {
  if (info.bus == "bluetooth" || contains(info.api, "bluez")) {
    const bool le = contains(info.bluetooth_profile, "bap") || contains(info.bluetooth_profile, "le_audio");
    return Transport{le ? Transport::Kind::bluetooth_le : Transport::Kind::bluetooth, "bluetooth"};
  }
  if (info.bus == "usb") return Transport{Transport::Kind::usb, "usb"};
  if (info.bus == "pci" || info.bus == "isa" || info.form_factor == "internal") {
    return Transport{Transport::Kind::built_in, info.bus.empty() ? info.form_factor : info.bus};
  }
  if (info.device_class == "abstract" || info.device_class == "filter") {
    return Transport{Transport::Kind::other, "virtual"};
  }
  if (!info.bus.empty()) return Transport{Transport::Kind::other, info.bus};
  return std::nullopt;
}

// Formats without a counterpart are offered as floats; the server converts.
SampleFormat offered_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    default: return SampleFormat::F32;
  }
}

StreamConfig config_of(const DeviceInfo& info) {
  return StreamConfig{info.spec.rate, info.spec.channels, offered_format(info.spec.format)};
}

// A frozen picture of one sink or source, taken when the server was asked; later changes do not
// reach it. It shares ownership of the options and keeps no pointer to the host, so it may outlive
// the PulseHost that made it.
class PulseDevice final : public Device {
 public:
  PulseDevice(DeviceInfo info, std::shared_ptr<const PulseOptions> options)
      : info_(std::move(info)), options_(std::move(options)) {}

  std::expected<std::string, std::string> name() const override {
    if (!info_.description.empty()) return info_.description;
    if (!info_.name.empty()) return info_.name;
    return std::unexpected("The device's name could not be read");
  }
  // The prefix keeps a sink and a source of the same name apart. playback_clients() builds the
  // same "sink:" form by hand, so the two must change together.
  std::string id() const override { return (info_.is_sink ? "sink:" : "source:") + info_.name; }
  bool supports_input() const override { return !info_.is_sink; }
  bool supports_output() const override { return info_.is_sink; }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (info_.is_sink) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    return config_of(info_);
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (!info_.is_sink) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    return config_of(info_);
  }
  std::optional<Transport> transport() const override { return transport_of(info_); }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamRequest& request,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) const override {
    // A sink is recorded through its monitor source; a sink without one leaves the name empty and
    // is refused.
    const std::string& source = info_.is_sink ? info_.monitor_source : info_.name;
    if (source.empty()) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    return pulse::open_record_stream(*options_, source, request, std::move(on_data), std::move(on_error));
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const StreamRequest& request, OutputCallback on_data, ErrorCallback on_error) const override {
    if (!info_.is_sink) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    return pulse::open_playback_stream(*options_, info_.name, request, std::move(on_data), std::move(on_error));
  }

  const DeviceInfo& info() const { return info_; }

 private:
  DeviceInfo info_;
  std::shared_ptr<const PulseOptions> options_;
};

struct Snapshot {
  std::string default_sink;
  std::string default_source;
  std::vector<DeviceInfo> sources;  // monitors included
  std::vector<DeviceInfo> sinks;
};

// Collects list answers until the end marker; a negative marker is a failure.
template <class Info>
struct ListCollector {
  std::vector<Info> items;
  bool failed = false;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(PulseOptions options) : options_(std::make_shared<const PulseOptions>(std::move(options))) {}

  // The lost callback holds a raw `this`, so it is removed before the members go. The local
  // connection is released at the end of this body, while events_ and defaults_mutex_, which the
  // loop's callbacks use, still exist.
  ~PulseHost() override {
    events_->stop();
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(connection_mutex_);
      connection = std::move(connection_);
    }
    if (connection) connection->set_on_lost(nullptr);
  }

  std::expected<std::vector<DevicePtr>, std::string> devices() override {
    auto snapshot = take_snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<DevicePtr> out;
    for (DeviceInfo& info : snapshot->sources) {
      // A sink's monitor is reached through the sink itself.
      if (!info.is_monitor) out.push_back(std::make_shared<PulseDevice>(std::move(info), options_));
    }
    for (DeviceInfo& info : snapshot->sinks) out.push_back(std::make_shared<PulseDevice>(std::move(info), options_));
    return out;
  }

  // `chosen` points into the snapshot's vector, which stays unchanged until the device copies the
  // entry. If the default is "out.monitor" and the sources are "out.monitor", "mic1" and "mic2",
  // the first pass finds nothing and the second picks "mic1"; with only monitors the answer is
  // null.
  DevicePtr default_input_device() override {
    auto snapshot = take_snapshot();
    if (!snapshot) return nullptr;
    const DeviceInfo* chosen = nullptr;
    for (const DeviceInfo& info : snapshot->sources) {
      if (!info.is_monitor && info.name == snapshot->default_source) chosen = &info;
    }
    // The server falls back to a monitor when it knows no microphone, and
    // a monitor is no microphone; any real source is a better answer.
    if (!chosen) {
      for (const DeviceInfo& info : snapshot->sources) {
        if (!info.is_monitor) {
          chosen = &info;
          break;
        }
      }
    }
    return chosen ? std::make_shared<PulseDevice>(*chosen, options_) : nullptr;
  }

  DevicePtr default_output_device() override {
    auto snapshot = take_snapshot();
    if (!snapshot || snapshot->sinks.empty()) return nullptr;
    for (const DeviceInfo& info : snapshot->sinks) {
      if (info.name == snapshot->default_sink) return std::make_shared<PulseDevice>(info, options_);
    }
    // The default may name no listed sink; the first one then stands in.
    return std::make_shared<PulseDevice>(snapshot->sinks.front(), options_);
  }

  // Asks the server afresh by name, since the `running` flag inside the device dates from when it
  // was listed. The cast turns away devices of another back end.
  std::expected<bool, std::string> output_running(const Device& output) override {
    const auto* device = dynamic_cast<const PulseDevice*>(&output);
    if (!device || !device->info().is_sink) return std::unexpected(std::string(kStreamTypeNotSupportedText));
    return ask([&](Connection& c) -> std::expected<bool, std::string> {
      ListCollector<DeviceInfo> found;
      pa_operation* op = pa_context_get_sink_info_by_name(c.context(), device->info().name.c_str(), &on_sink, &found);
      if (!c.wait_operation_locked(op)) return std::unexpected(request_failure(c));
      // A name the server no longer knows completes the operation but marks the list failed, so
      // this means a vanished device and not a lost connection.
      if (found.failed || found.items.empty()) return std::unexpected(std::string(kDeviceGoneText));
      return found.items.front().running;
    });
  }

  // Joins two lists: the sinks, and the streams playing into them, which know their sink only by
  // index. A client with sink index 3 and a sink of index 3 named "hdmi" give output_device_id
  // "sink:hdmi"; without a match the id stays empty.
  std::expected<std::vector<PlaybackClient>, std::string> playback_clients() override {
    return ask([](Connection& c) -> std::expected<std::vector<PlaybackClient>, std::string> {
      ListCollector<DeviceInfo> sinks;
      ListCollector<PlaybackClient> clients;
      std::vector<std::uint32_t> client_sinks;
      struct ClientsState {
        ListCollector<PlaybackClient>* clients;
        std::vector<std::uint32_t>* sinks;
      } state{&clients, &client_sinks};
      pa_operation* sink_op = pa_context_get_sink_info_list(c.context(), &on_sink, &sinks);
      pa_operation* input_op = pa_context_get_sink_input_info_list(
          c.context(),
          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* s = static_cast<ClientsState*>(data);
            if (eol < 0) s->clients->failed = true;
            if (eol != 0 || !info) return;
            PlaybackClient client;
            if (std::string name = prop(info->proplist, PA_PROP_APPLICATION_NAME); !name.empty()) {
              client.application_name = std::move(name);
            }
            if (std::string pid = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID); !pid.empty()) {
              char* end = nullptr;
              const long long value = std::strtoll(pid.c_str(), &end, 10);
              // The whole text must be a positive number: "1234" is taken, while "12x" stops at
              // the x and "0" fails the last test. The client is then listed without a process id.
              if (end && *end == '\0' && value > 0) client.process_id = value;
            }
            client.corked = info->corked != 0;
            s->clients->items.push_back(std::move(client));
            // Pushed in step with `items`, so entry i of both belongs to the same client.
            s->sinks->push_back(info->sink);
          },
          &state);
      // Both operations are waited for before either result is judged. Returning after the first
      // failure would leave the second pending, with a callback that writes into locals that are
      // gone.
      const bool sinks_ok = c.wait_operation_locked(sink_op);
      const bool inputs_ok = c.wait_operation_locked(input_op);
      if (!sinks_ok || !inputs_ok || sinks.failed || clients.failed) return std::unexpected(request_failure(c));
      for (std::size_t i = 0; i < clients.items.size(); ++i) {
        for (const DeviceInfo& sink : sinks.items) {
          if (sink.index == client_sinks[i]) clients.items[i].output_device_id = "sink:" + sink.name;
        }
      }
      return std::move(clients.items);
    });
  }

  // The subscriber is registered before the connection is looked at, so that connect(), if it has
  // to open a new one, starts listening at once. If the server cannot be reached, the local
  // Subscription is destroyed on return, which undoes the registration.
  std::expected<Subscription, std::string> subscribe(std::function<void(HostEvent)> on_event) override {
    Subscription subscription = events_->subscribe(std::move(on_event));
    if (auto listening = ensure_listening(); !listening) return std::unexpected(listening.error());
    return subscription;
  }

  // Nobody is asked here: recording works wherever the server answers.
  std::expected<PermissionStatus, std::string> microphone_permission() override {
    if (auto answered = ping(); !answered) return std::unexpected(answered.error());
    return PermissionStatus::authorized;
  }

  std::expected<bool, std::string> request_microphone_permission() override {
    if (auto answered = ping(); !answered) return std::unexpected(answered.error());
    return true;
  }

 private:
  // Called once per sink with eol 0, then once with a positive eol and no info, or with a negative
  // eol on failure. `data` is the collector in the waiting request's frame.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* out = static_cast<ListCollector<DeviceInfo>*>(data);
    if (eol < 0) out->failed = true;
    if (eol != 0 || !info) return;
    DeviceInfo device;
    device.is_sink = true;
    device.read_common(*info);
    device.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
    device.running = info->state == PA_SINK_RUNNING;
    out->items.push_back(std::move(device));
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* out = static_cast<ListCollector<DeviceInfo>*>(data);
    if (eol < 0) out->failed = true;
    if (eol != 0 || !info) return;
    DeviceInfo device;
    device.read_common(*info);
    device.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    device.running = info->state == PA_SOURCE_RUNNING;
    out->items.push_back(std::move(device));
  }

  struct Defaults {
    std::string sink;
    std::string source;
    bool answered = false;
  };

  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* out = static_cast<Defaults*>(data);
    out->answered = true;
    if (!info) return;
    out->sink = info->default_sink_name ? info->default_sink_name : "";
    out->source = info->default_source_name ? info->default_source_name : "";
  }

  // Tells a broken connection from a missing answer by the context's state, so the loop's lock
  // must be held.
  static std::string request_failure(const Connection& c) {
    if (!c.ready_locked()) return "Failed to reach the audio server: " + c.error_text_locked();
    return "The audio server did not answer in time";
  }

  // One round trip, so a server that has just gone is noticed now.
  std::expected<void, std::string> ping() {
    return ask([](Connection& c) -> std::expected<void, std::string> {
      Defaults defaults;
      if (!c.wait_operation_locked(pa_context_get_server_info(c.context(), &on_server, &defaults))) {
        return std::unexpected(request_failure(c));
      }
      return {};
    });
  }

  std::expected<Snapshot, std::string> take_snapshot() {
    return ask([](Connection& c) -> std::expected<Snapshot, std::string> {
      Defaults defaults;
      ListCollector<DeviceInfo> sources;
      ListCollector<DeviceInfo> sinks;
      // Asked together so the three answers describe one moment.
      pa_operation* server_op = pa_context_get_server_info(c.context(), &on_server, &defaults);
      pa_operation* source_op = pa_context_get_source_info_list(c.context(), &on_source, &sources);
      pa_operation* sink_op = pa_context_get_sink_info_list(c.context(), &on_sink, &sinks);
      // As in playback_clients(), all three are awaited before any is judged, because their
      // callbacks fill the locals above.
      const bool server_ok = c.wait_operation_locked(server_op);
      const bool sources_ok = c.wait_operation_locked(source_op);
      const bool sinks_ok = c.wait_operation_locked(sink_op);
      if (!server_ok || !sources_ok || !sinks_ok || sources.failed || sinks.failed) {
        return std::unexpected(request_failure(c));
      }
      return Snapshot{std::move(defaults.sink), std::move(defaults.source), std::move(sources.items),
                      std::move(sinks.items)};
    });
  }

  // Runs a request on the shared connection. One kept from an earlier
  // request may not have noticed yet that its server went away; a request
  // that finds it lost is asked once more on a new connection, so the answer
  // is about the server as it is now: back after a restart, or not there.
  template <class Request>
  std::invoke_result_t<Request&, Connection&> ask(Request&& request) {
    // At most two passes. If the kept context proves to have failed, the second pass makes
    // connect() open a new one, and that answer is final. A timeout on a context that is still
    // ready is returned at once. A request may therefore run twice and must keep its results in
    // locals of its own.
    for (bool again = false;; again = true) {
      bool kept = false;
      auto connection = connect(&kept);
      if (!connection) return std::unexpected(connection.error());
      Connection& c = **connection;
      // Declared after `connection`, so it is released before what may be the last reference goes;
      // the destructor needs the loop unlocked.
      Connection::Lock lock(c);
      auto answer = request(c);
      if (answer || again || !kept || c.ready_locked()) return answer;
    }
  }

  // The shared connection, made anew when the server went away; `kept` says
  // whether it is one from before.
  std::expected<std::shared_ptr<Connection>, std::string> connect(bool* kept = nullptr) {
    // Held while a new connection opens, so that other threads wait for it and do not open a
    // second one.
    std::lock_guard guard(connection_mutex_);
    if (connection_) {
      // This lock ends with the enclosing block: reset() below may destroy the Connection, and its
      // loop must be unlocked when it is stopped.
      Connection::Lock lock(*connection_);
      if (connection_->ready_locked()) {
        if (kept) *kept = true;
        return connection_;
      }
    }
    connection_.reset();
    auto opened = Connection::open(*options_, "audio-host");
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<Connection> connection = std::move(*opened);
    // Runs on the loop's thread with its lock held, so it only queues. Nothing reconnects by
    // itself; the next request does, through connect().
    connection->set_on_lost([this] { post(HostEvent::devices_changed); });
    listening_ = false;
    if (events_->has_subscribers()) {
      listen(*connection);
      listening_ = true;
    }
    connection_ = connection;
    return connection;
  }

  std::expected<void, std::string> ensure_listening() {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    std::lock_guard guard(connection_mutex_);
    // connect() has released the mutex, so another thread may have replaced connection_ or begun
    // listening since. A replacement needs nothing here, because connect() itself starts listening
    // when there are subscribers.
    if (connection_ == *connection && !listening_) {
      listen(**connection);
      listening_ = true;
    }
    return {};
  }

  // Subscribes the connection to the changes the host reports.
  void listen(Connection& c) {
    Connection::Lock lock(c);
    Defaults defaults;
    // The current defaults are recorded before notices are switched on; against empty names the
    // first server notice would report both defaults as changed.
    c.wait_operation_locked(pa_context_get_server_info(c.context(), &on_server, &defaults));
    {
      std::lock_guard guard(defaults_mutex_);
      known_default_sink_ = defaults.sink;
      known_default_source_ = defaults.source;
    }
    pa_context_set_subscribe_callback(c.context(), &PulseHost::on_change, this);
    // These are the facilities on_change() has cases for; a new case there needs its bit here.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    c.wait_operation_locked(pa_context_subscribe(c.context(), mask, nullptr, nullptr));
  }

  // On the connection's thread, its lock held: queue, never call out.
  static void on_change(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* self_ptr) {
    auto* self = static_cast<PulseHost*>(self_ptr);
    // `type` packs what changed and how into one value: a sink notice of kind NEW gives
    // devices_changed, while kind CHANGE gives device_state_changed.
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        self->post(kind == PA_SUBSCRIPTION_EVENT_CHANGE ? HostEvent::device_state_changed
                                                        : HostEvent::devices_changed);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT: self->post(HostEvent::playback_clients_changed); break;
      case PA_SUBSCRIPTION_EVENT_SERVER: {
        // Which default changed, if any, takes one more question.
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
              if (info) static_cast<PulseHost*>(data)->compare_defaults(*info);
            },
            self);
        // Waiting is impossible on the loop's own thread, so the answer reaches compare_defaults()
        // later; dropping this reference does not cancel the request.
        if (op) pa_operation_unref(op);
        break;
      }
      default: break;
    }
  }

  // Compares and stores under one lock, then posts after releasing it. If the sink goes from "a"
  // to "b" and the source stays, only default_output_changed is posted; a notice that changed
  // neither posts nothing.
  void compare_defaults(const pa_server_info& info) {
    const std::string sink = info.default_sink_name ? info.default_sink_name : "";
    const std::string source = info.default_source_name ? info.default_source_name : "";
    bool sink_changed = false;
    bool source_changed = false;
    {
      std::lock_guard guard(defaults_mutex_);
      sink_changed = sink != known_default_sink_;
      source_changed = source != known_default_source_;
      known_default_sink_ = sink;
      known_default_source_ = source;
    }
    if (sink_changed) post(HostEvent::default_output_changed);
    if (source_changed) post(HostEvent::default_input_changed);
  }

  void post(HostEvent event) { events_->post(event); }

  std::shared_ptr<const PulseOptions> options_;

  // Guards connection_ and listening_. The loop's callbacks must not take it: connect() holds it
  // while waiting for them, so that would deadlock.
  std::mutex connection_mutex_;
  std::shared_ptr<Connection> connection_;
  bool listening_ = false;  // connection_ is subscribed to change notices

  // Guards the two names below, which listen() writes on a caller's thread and compare_defaults()
  // on the loop's.
  std::mutex defaults_mutex_;
  std::string known_default_sink_;
  std::string known_default_source_;

  std::shared_ptr<EventDispatcher> events_ = EventDispatcher::create();
};

}  // namespace

// An unreachable server shows in the first request's result, not here.
std::shared_ptr<Host> make_pulse_host(PulseOptions options) {
  return std::make_shared<PulseHost>(std::move(options));
}

}  // namespace app_lib::audio::host
