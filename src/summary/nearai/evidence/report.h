#pragma once
// The records in which a private cloud host hands over its evidence: the
// attestation report and the signature of one chat exchange. They are only
// ever read, strictly: unknown members are ignored, a repeated listed member
// ("duplicate field `x`"), a missing required one ("missing field `x`", the
// first in declaration order), null for a required one, a wrong JSON type,
// an integer outside 0..4294967295, text after the value and nesting past
// 128 levels refuse the whole body. Every error ends with its position
// (" at line L column C"). Optional members: absent and null mean none.
//
// Texts hold exactly what their JSON string decodes to: `app_compose` is
// hashed and `nvidia_payload` forwarded as these decoded bytes, never
// re-serialised.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::nearai::evidence {

struct Event {
  std::uint32_t imr = 0;  // the measurement register the event extended
  std::uint32_t event_type = 0;
  std::string digest;         // hex of the 48-byte SHA-384 digest
  std::string event;          // the event's name
  std::string event_payload;  // hex of the payload bytes
  bool operator==(const Event&) const = default;
};

struct TcbInfo {
  std::string app_compose;       // a JSON document carried as text
  std::vector<Event> event_log;  // in recording order
  bool operator==(const TcbInfo&) const = default;
};

struct Info {
  TcbInfo tcb_info;  // an object: the same content sent as a JSON string is refused
  bool operator==(const Info&) const = default;
};

// The deploy manager's log with a quote of its own.
struct ComposeManagerAttestation {
  // Each entry as read, to be written again in canonical form and hashed.
  std::vector<nlohmann::ordered_json> actions;
  std::string actions_hash;  // hex of SHA-256 over the canonical actions
  std::string nonce;         // hex of the 32-byte request nonce
  std::string quote;         // hex of the manager's TDX quote
  bool operator==(const ComposeManagerAttestation&) const = default;
};

struct AttestationReport {
  std::string model_name;
  std::string signing_address;  // hex, optional "0x"
  std::string signing_algo;
  std::string intel_quote;     // hex
  std::string nvidia_payload;  // GPU evidence, a JSON document carried as text
  Info info;
  std::string tls_cert_fingerprint;  // hex SHA-256 of the TLS key's SubjectPublicKeyInfo
  std::optional<ComposeManagerAttestation> compose_manager_attestation;
  bool operator==(const AttestationReport&) const = default;
};

struct ChatSignature {
  std::string text;       // "{model}:{request sha256}:{response sha256}"
  std::string signature;  // hex of 65 bytes r ‖ s ‖ v
  std::string signing_address;
  std::optional<std::string> signature_kind;
  bool operator==(const ChatSignature&) const = default;
};

// The body of the host's attestation endpoint.
std::expected<AttestationReport, std::string> read_attestation_report(std::string_view body);
// The body of the host's signature endpoint.
std::expected<ChatSignature, std::string> read_chat_signature(std::string_view body);

}  // namespace app_lib::summary::nearai::evidence
