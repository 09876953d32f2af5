#pragma once
// The enclave's application compose document: the very text measured at
// boot, keys from the attested key service, private logs, and every
// container from an image pinned by digest. Pure functions.
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::nearai::evidence {

// A replayed boot event as the checks read it: its name and payload bytes.
struct EventView {
  std::string_view name;
  std::span<const std::uint8_t> payload;
};

// The payload of the one event named exactly `name`; none or several give
// "The event log must contain exactly one {name} event".
std::expected<std::span<const std::uint8_t>, std::string> single_event(std::span<const EventView> events,
                                                                       std::string_view name);

// Returns the SHA-256 of `app_compose` exactly as received, after checking
// it against the 48-byte MRCONFIGID (0x01, the hash, 15 zero bytes), the
// "compose-hash" and "key-provider" events and the document's settings.
std::expected<std::array<std::uint8_t, 32>, std::string> check_app_compose(std::string_view app_compose,
                                                                           std::span<const std::uint8_t> mr_config_id,
                                                                           std::span<const EventView> events);

// Every service of the compose file runs an image pinned by digest; a
// "${NAME:-...}" image counts as pinned only when NAME is not in
// `allowed_envs` (which the host may set).
std::expected<void, std::string> check_compose_images(std::string_view compose_file,
                                                      std::span<const std::string> allowed_envs);

// Payload bytes held as a byte list or as text.
template <class Payload>
std::span<const std::uint8_t> payload_bytes(const Payload& payload) {
  if constexpr (std::convertible_to<const Payload&, std::span<const std::uint8_t>>) {
    return payload;
  } else {
    const std::string_view text = payload;
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
}

// Replayed events of any record with `name` and `payload` members (or pairs
// of the two), seen as EventView.
template <std::ranges::input_range Events>
std::vector<EventView> event_views(const Events& events) {
  std::vector<EventView> views;
  for (const auto& event : events) {
    if constexpr (requires { event.name; event.payload; }) {
      views.push_back(EventView{event.name, payload_bytes(event.payload)});
    } else {
      views.push_back(EventView{event.first, payload_bytes(event.second)});
    }
  }
  return views;
}

template <std::ranges::input_range Events>
  requires(!std::convertible_to<const Events&, std::span<const EventView>>)
std::expected<std::array<std::uint8_t, 32>, std::string> check_app_compose(std::string_view app_compose,
                                                                           std::span<const std::uint8_t> mr_config_id,
                                                                           const Events& events) {
  const auto views = event_views(events);
  return check_app_compose(app_compose, mr_config_id, std::span<const EventView>(views));
}

}  // namespace app_lib::summary::nearai::evidence
