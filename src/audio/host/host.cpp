/*
 * Turns the audio layer's enumerations into fixed names and byte sizes, and holds the one Host the
 * process shares. The host sits behind a mutex: default_host() fills an empty slot on demand and
 * set_default_host() swaps the slot's content, so both may be called from several threads at once.
 */
#include "audio/host/host.h"

#include <mutex>

#include "audio/host/pulse_host.h"

namespace app_lib::audio::host {

std::string_view sample_format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t sample_format_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Only a value outside the enumeration gets here; it counts as one byte, so the size is never
  // zero.
  return 1;
}

std::string_view host_event_name(HostEvent event) noexcept {
  switch (event) {
    case HostEvent::devices_changed: return "devices_changed";
    case HostEvent::default_input_changed: return "default_input_changed";
    case HostEvent::default_output_changed: return "default_output_changed";
    case HostEvent::device_state_changed: return "device_state_changed";
    case HostEvent::playback_clients_changed: return "playback_clients_changed";
  }
  return "?";
}

namespace {
std::mutex g_default_mutex;
std::shared_ptr<Host> g_default_host;
}  // namespace

std::shared_ptr<Host> default_host() {
  // Covers both the test and the creation, so two first callers at once get the same host.
  std::lock_guard lock(g_default_mutex);
  // Making the PulseAudio host connects to nothing yet; that waits for first use.
  if (!g_default_host) g_default_host = make_pulse_host();
  return g_default_host;
}

// The old host leaves as the return value, so if the caller drops it, its destructor runs after
// the mutex is free.
std::shared_ptr<Host> set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard lock(g_default_mutex);
  return std::exchange(g_default_host, std::move(host));
}

}  // namespace app_lib::audio::host
