// The event log as a host sends it, read and replayed into RTMR3.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "fuzz_support.h"
#include "summary/nearai/evidence/binding.h"
#include "summary/nearai/evidence/report.h"

namespace evidence = app_lib::summary::nearai::evidence;

namespace {

using Register = std::array<std::uint8_t, 48>;

// The register as the declared digests extend it, or none when a declared
// digest is no 48-byte hex.
std::optional<Register> declared_rtmr3(const std::vector<evidence::Event>& log) {
  // The register starts at zero and each IMR-3 event replaces it with SHA-384 of the old value
  // followed by the digest, 48 + 48 = 96 bytes. The order of events therefore matters, and events
  // for other registers are skipped.
  Register value{};
  for (const auto& event : log) {
    if (event.imr != 3) continue;
    const auto digest = evidence::decode_fixed<48>("event digest", event.digest);
    // One malformed digest gives up the whole result, so that a partly extended register is never
    // taken for the expected one.
    if (!digest) return std::nullopt;
    std::array<std::uint8_t, 96> message{};
    std::ranges::copy(value, message.begin());
    std::ranges::copy(*digest, message.begin() + 48);
    unsigned int length = 0;
    // The digest can be written straight over value because the old value has already been copied
    // into message.
    if (EVP_Digest(message.data(), message.size(), value.data(), &length, EVP_sha384(), nullptr) != 1)
      fuzz::fail("SHA-384");
  }
  return value;
}

}  // namespace

// Computes the expected register independently with declared_rtmr3, sometimes changes one byte of
// it, and compares the replay's verdict and events with what the log declares.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, log_text] = fuzz::steer(data, size);
  // The log text is spliced into a fixed report without escaping, so the fuzzer spends its input
  // on the event log alone. The reader decides whether the whole is still a report.
  std::string body = R"({"model_name":"m","signing_address":"","signing_algo":"ecdsa","intel_quote":"",)"
                     R"("nvidia_payload":"","info":{"tcb_info":{"app_compose":"","event_log":)";
  body.append(log_text);
  body.append(R"(}},"tls_cert_fingerprint":""})");
  const auto report = evidence::read_attestation_report(body);
  if (!report) return 0;
  const auto& log = report->info.tcb_info.event_log;
  const auto expected = declared_rtmr3(log);
  // Without an expected value the replay still runs, against a zero register, and must not
  // succeed.
  Register rtmr3 = expected.value_or(Register{});
  const bool flipped = (control & 1) != 0;
  // The mask runs from 1 to 128 and is never zero, so the byte really changes. Control 5 flips
  // byte 5 with 1 + (5 >> 1) = 3.
  if (flipped) rtmr3[control % 48] ^= static_cast<std::uint8_t>(1 + (control >> 1));
  const auto replayed = evidence::replay_rtmr3(log, rtmr3);
  if (!replayed) {
    fuzz::require(!replayed.error().empty(), "an empty replay error");
    // Every digest matched (else the replay ends there), so the register
    // is the declared one: only a changed RTMR3 can differ from it.
    if (replayed.error() == "The event log does not match the measured RTMR3") {
      fuzz::require(flipped || !expected, "a log whose digests all match does not replay to them");
    }
    return 0;
  }
  // A replay that succeeds must have had the unchanged register and well-formed digests.
  fuzz::require(!flipped, "a changed RTMR3 was accepted");
  fuzz::require(expected.has_value(), "a log with a malformed IMR-3 digest replayed");
  // next moves only on IMR-3 events, pairing each with one result in log order. The bound is
  // checked before indexing, and the count after the loop catches surplus results.
  std::size_t next = 0;
  for (const auto& event : log) {
    if (event.imr != 3) continue;
    fuzz::require(next < replayed->size(), "an IMR-3 event is missing from the result");
    const auto& out = (*replayed)[next++];
    fuzz::require(out.name == event.event, "a replayed event changed its name");
    // value() throws if the payload is not hex, so a successful replay also has to mean that every
    // IMR-3 payload decodes.
    fuzz::require(out.payload == evidence::decode_hex("event payload", event.event_payload).value(),
                  "a replayed payload is not the decoded one");
  }
  fuzz::require(next == replayed->size(), "the result holds more than the IMR-3 events");
  return 0;
}
