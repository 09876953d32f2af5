/*
 * Recomputes the hashes that tie a quote to its host and compares them with the measured values.
 * check_report_data handles the two halves of REPORTDATA, and replay_rtmr3 rebuilds a register
 * from the event log. Both feed their pieces to digest, which hashes them as one continuous
 * message, so the order of the parts is part of the format. Failures come back as error texts, and
 * replayed events are returned only after the final register matches.
 */
#include "summary/nearai/evidence/binding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <format>

namespace app_lib::summary::nearai::evidence {

namespace {

// Digests over public values; a failing digest engine is a broken install,
// not something evidence can cause, and is reported as a failed check.
template <std::size_t N>
bool digest(const EVP_MD* type, std::span<const std::span<const std::uint8_t>> parts,
            std::array<std::uint8_t, N>& out) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  // After a failure the remaining steps are skipped through `ok`, yet control still reaches the
  // free below.
  bool ok = EVP_DigestInit_ex(context, type, nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  unsigned int length = 0;
  // The length test catches an algorithm that does not fit the array, such as SHA-256 (32 bytes)
  // with N = 48. It runs after the write, so N must not be smaller than the digest.
  ok = ok && EVP_DigestFinal_ex(context, out.data(), &length) == 1 && length == N;
  EVP_MD_CTX_free(context);
  return ok;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<void, std::string> check_report_data(std::span<const std::uint8_t, 64> report_data,
                                                   std::string_view signing_address, std::string_view tls_fingerprint,
                                                   std::span<const std::uint8_t, 32> nonce) {
  auto address = decode_hex("signing address", signing_address);
  if (!address) return std::unexpected(std::move(address.error()));
  // The fingerprint must be 32 bytes, while the address length is not fixed here. With a 20-byte
  // address the hash covers 52 bytes, and the fixed tail keeps the boundary between the two
  // unambiguous.
  auto fingerprint = decode_fixed<32>("TLS fingerprint", tls_fingerprint);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  std::array<std::uint8_t, 32> expected{};
  const std::span<const std::uint8_t> parts[] = {*address, *fingerprint};
  if (!digest(EVP_sha256(), parts, expected))
    return std::unexpected("The quote does not bind this TLS key and signing key");
  if (!std::ranges::equal(report_data.first<32>(), expected)) {
    return std::unexpected("The quote does not bind this TLS key and signing key");
  }
  if (!std::ranges::equal(report_data.last<32>(), nonce)) {
    return std::unexpected("The quote was not produced for this request");
  }
  return {};
}

std::expected<std::vector<ReplayedEvent>, std::string> replay_rtmr3(std::span<const Event> event_log,
                                                                    std::span<const std::uint8_t, 48> rtmr3) {
  // The register starts as 48 zero bytes, so a log without IMR-3 events matches only an all-zero
  // RTMR3.
  std::array<std::uint8_t, 48> register_value{};
  std::vector<ReplayedEvent> replayed;
  for (const Event& event : event_log) {
    if (event.imr != 3) continue;
    auto payload = decode_hex("event payload", event.event_payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The type is hashed in little-endian order whatever the host's byte order: 0x01020304 becomes
    // 04 03 02 01.
    const std::array<std::uint8_t, 4> type = {
        static_cast<std::uint8_t>(event.event_type), static_cast<std::uint8_t>(event.event_type >> 8),
        static_cast<std::uint8_t>(event.event_type >> 16), static_cast<std::uint8_t>(event.event_type >> 24)};
    static constexpr std::uint8_t kColon[] = {':'};
    std::array<std::uint8_t, 48> computed{};
    const std::span<const std::uint8_t> event_parts[] = {type, kColon, bytes_of(event.event), kColon, *payload};
    const bool hashed = digest(EVP_sha384(), event_parts, computed);
    auto declared = decode_fixed<48>("event digest", event.digest);
    if (!declared) return std::unexpected(std::move(declared.error()));
    // This ties the readable name and payload to the logged digest; without it, altered text could
    // accompany a digest that still replays correctly.
    if (!hashed || computed != *declared)
      return std::unexpected(std::format("Event {} does not match its digest", event.event));
    // Each step hashes the old register followed by the event digest, 96 bytes in all, so
    // reordering, dropping or repeating an event changes the result.
    const std::span<const std::uint8_t> extend_parts[] = {register_value, computed};
    std::array<std::uint8_t, 48> extended{};
    if (!digest(EVP_sha384(), extend_parts, extended)) {
      return std::unexpected("The event log does not match the measured RTMR3");
    }
    register_value = extended;
    // The payload is moved only now because event_parts viewed its bytes during hashing.
    replayed.push_back(ReplayedEvent{event.event, std::move(*payload)});
  }
  if (!std::ranges::equal(register_value, rtmr3))
    return std::unexpected("The event log does not match the measured RTMR3");
  return replayed;
}

}  // namespace app_lib::summary::nearai::evidence
