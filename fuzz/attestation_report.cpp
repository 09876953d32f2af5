// The readers of a host's attestation report and signature record, and the
// signature check on what they read.
#include <algorithm>
#include <charconv>
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "summary/nearai/evidence/binding.h"
#include "summary/nearai/evidence/report.h"
#include "summary/nearai/evidence/signature.h"

namespace evidence = app_lib::summary::nearai::evidence;
namespace common = app_lib::common;
using nlohmann::ordered_json;

namespace {

// Every error ends with a position inside the body.
void check_position(std::string_view body, const std::string& error) {
  // The last " at line " is used, so the same words earlier in the message do no harm. What
  // follows must read exactly "L column C" up to the end of the error; the 9 skips the marker
  // itself.
  const auto at = error.rfind(" at line ");
  fuzz::require(at != std::string::npos, "a reader error without its position");
  std::size_t line = 0, column = 0;
  const char* p = error.data() + at + 9;
  const char* end = error.data() + error.size();
  auto read = std::from_chars(p, end, line);
  fuzz::require(read.ec == std::errc{} && std::string_view(read.ptr, end).starts_with(" column "),
                "a malformed position");
  // The 8 skips " column ", which the check above has just found at this place. Requiring the
  // number to stop at the end of the error rules out trailing text.
  read = std::from_chars(read.ptr + 8, end, column);
  fuzz::require(read.ec == std::errc{} && read.ptr == end, "a malformed column");
  fuzz::require(line >= 1 && column >= 1, "a position before the body");
  fuzz::require(line <= 1 + static_cast<std::size_t>(std::ranges::count(body, '\n')), "a line after the body");
  std::size_t start = 0;
  // Each step moves just past one newline. The bound on the line number above means that every
  // find succeeds; otherwise npos + 1 would wrap to 0 and restart at the top of the body.
  for (std::size_t i = 1; i < line; ++i) start = body.find('\n', start) + 1;
  const std::size_t length = std::min(body.find('\n', start), body.size()) - start;
  // Columns count from 1 and may point one past the last character, where input that ends too
  // early is reported: up to 3 for a line of two characters.
  fuzz::require(column <= length + 1, "a column after its line");
}

// Writes the report under the keys the reader looks for. A field added to the report has to be
// added here too, or a value read into it is lost in the round trip that report() compares.
ordered_json to_json(const evidence::AttestationReport& r) {
  ordered_json events = ordered_json::array();
  for (const auto& e : r.info.tcb_info.event_log) {
    events.push_back({{"imr", e.imr},
                      {"event_type", e.event_type},
                      {"digest", e.digest},
                      {"event", e.event},
                      {"event_payload", e.event_payload}});
  }
  ordered_json out = {{"model_name", r.model_name},
                      {"signing_address", r.signing_address},
                      {"signing_algo", r.signing_algo},
                      {"intel_quote", r.intel_quote},
                      {"nvidia_payload", r.nvidia_payload},
                      {"info", {{"tcb_info", {{"app_compose", r.info.tcb_info.app_compose}, {"event_log", events}}}}},
                      {"tls_cert_fingerprint", r.tls_cert_fingerprint}};
  // The key is left out when the log is absent, so that an absent log and a present one stay
  // distinct after reading back.
  if (const auto& log = r.compose_manager_attestation) {
    out["compose_manager_attestation"] = {{"actions", ordered_json(log->actions)},
                                          {"actions_hash", log->actions_hash},
                                          {"nonce", log->nonce},
                                          {"quote", log->quote}};
  }
  return out;
}

// A refused body only has to carry a valid position. An accepted one goes through to_json and the
// reader again, and then its event log is replayed against a zero register.
void report(std::string_view body) {
  auto read = evidence::read_attestation_report(body);
  if (!read) {
    check_position(body, read.error());
    return;
  }
  // What was read, written again, reads back the same.
  const auto again = evidence::read_attestation_report(common::dump_compact(to_json(*read)));
  if (!again) fuzz::fail("a written report does not read back");
  fuzz::require(*again == *read, "a report changes over a round trip");
  const std::array<std::uint8_t, 48> zero{};
  // A log without IMR-3 events extends nothing, so the register keeps its 48 zero bytes, and
  // replaying against zero has to succeed with an empty list. Once there is an IMR-3 event, either
  // outcome is accepted here.
  const auto replayed = evidence::replay_rtmr3(read->info.tcb_info.event_log, zero);
  const bool any_imr3 = std::ranges::any_of(read->info.tcb_info.event_log, [](const auto& e) { return e.imr == 3; });
  fuzz::require(any_imr3 || (replayed && replayed->empty()), "a log without IMR-3 events does not measure zero");
}

// The match is on the whole text, so a message that is added or reworded in the signature check
// must be changed here as well, or the fuzzer reports it as unknown.
bool known_signature_error(std::string_view error) {
  static constexpr std::string_view kTexts[] = {"The response was not signed by the model enclave",
                                                "The response signature does not name the model",
                                                "The response signature is for a different model",
                                                "The signed request does not match what was sent",
                                                "The signed response does not match what was received",
                                                "The response signature has the wrong length",
                                                "The response signature is malformed",
                                                "The response signature has an invalid recovery id",
                                                "The response signature did not verify",
                                                "The response was not signed by the attested enclave",
                                                "Attestation response signature is not valid hex",
                                                "Attestation signing address is not valid hex",
                                                "Attestation signing address has the wrong length"};
  return std::ranges::find(kTexts, error) != std::end(kTexts);
}

// Reads a signature record, checks that it survives being written and read again, then runs the
// signature check on it. That check may pass or fail, but a failure must use one of the texts
// listed above.
void signature(std::uint8_t control, std::string_view body) {
  auto read = evidence::read_chat_signature(body);
  if (!read) {
    check_position(body, read.error());
    return;
  }
  ordered_json written = {
      {"text", read->text}, {"signature", read->signature}, {"signing_address", read->signing_address}};
  // Written only when it was read, so that a missing kind does not come back as a present one.
  if (read->signature_kind) written["signature_kind"] = *read->signature_kind;
  const auto again = evidence::read_chat_signature(common::dump_compact(written));
  if (!again) fuzz::fail("a written signature record does not read back");
  fuzz::require(*again == *read, "a signature record changes over a round trip");
  // The model named by the text, so that the check gets past it; empty
  // bodies, whose SHA-256 the dictionary holds.
  std::string_view model = read->text;
  // With bit 1 of control set, two passes each cut the text at its last colon: "a:b:c" becomes
  // "a:b", then "a". Without a colon rfind gives npos, and the minimum keeps the text whole. With
  // the bit clear, the full text stands as the model. The view points into read->text, so it needs
  // the record to stay alive.
  for (int i = 0; i < 2 && (control & 2); ++i) model = model.substr(0, std::min(model.rfind(':'), model.size()));
  // The record's own address is handed in as the one to compare with, so a record cannot fail
  // merely by naming a different address from the caller's.
  const auto checked = evidence::check_chat_signature(*read, model, "", "", read->signing_address);
  fuzz::require(checked || known_signature_error(checked.error()), "an unknown signature error");
}

}  // namespace

// Bit 0 of control picks the reader. The signature path also gets control, because it uses bit 1
// to choose the model name; the report path needs only the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, body] = fuzz::steer(data, size);
  if (control & 1)
    signature(control, body);
  else
    report(body);
  return 0;
}
