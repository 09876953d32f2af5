// Hex readers, report-data binding and the RTMR3 replay, against evidence
// made here with OpenSSL's digests.
#include "summary/nearai/evidence/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::summary::nearai::evidence {
namespace {

// Builds attestation evidence that holds together, changes it, and compares the checker's answer
// with an expected value or an exact error text. Binding hashes an address and a fingerprint into
// report data and Log chains event digests into a register, both through digest_of, so the
// expected hashes come from OpenSSL. The tamper tables make fresh evidence for each row, apply the
// row's edit and then call the checker. An edit therefore leaves the earlier hash stale unless it
// recomputes it, and the rows rely on that.
template <std::size_t N>
std::array<std::uint8_t, N> digest_of(const EVP_MD* md, const std::string& message) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // N has to be the output size of md, 32 for SHA-256 and 48 for SHA-384: EVP_Digest writes the
  // whole digest, and the length is compared only afterwards.
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, md, nullptr), 1);
  EXPECT_EQ(length, N);
  return out;
}

// Carries raw bytes in a string so that pieces can be joined with + before hashing. Building from
// iterators keeps zero bytes, where a C string would end at the first one.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
template <std::size_t N>
std::string as_text(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Goes through decode_hex itself, so it suits only text that is expected to decode. Bad text marks
// the test as failed without stopping it, and the caller goes on with no bytes.
Bytes unhex(std::string_view text) {
  auto bytes = decode_hex("test", text);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

TEST(EvidenceHex, DecodeTable) {
  struct Row {
    const char* text;
    // An empty Bytes means accepted with nothing in it; nullopt means refused.
    std::optional<Bytes> bytes;
  };
  // The prefix is stripped as often as it repeats, so "0x0xABCD" gives AB CD and "0x0x" gives
  // nothing. Only a lower-case x counts: "0XABCD" is refused.
  const Row rows[] = {
      {"0xAbCd", Bytes{0xAB, 0xCD}},
      {"abcd", Bytes{0xAB, 0xCD}},
      {"0x0xABCD", Bytes{0xAB, 0xCD}},
      {"", Bytes{}},
      {"0x", Bytes{}},
      {"0x0x", Bytes{}},
      {"00ff", Bytes{0x00, 0xFF}},
      {"0XABCD", std::nullopt},
      {"abc", std::nullopt},
      {"0xabc", std::nullopt},
      {"ab cd", std::nullopt},
      {"abcg", std::nullopt},
      {" abcd", std::nullopt},
      {"x0ab", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto bytes = decode_hex("event payload", row.text);
    if (row.bytes) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(*bytes, *row.bytes);
    } else {
      ASSERT_FALSE(bytes.has_value());
      // The label given to decode_hex is set into the message, and an odd number of digits reads
      // the same as a wrong character.
      EXPECT_EQ(bytes.error(), "Attestation event payload is not valid hex");
    }
  }
}

TEST(EvidenceHex, FixedLength) {
  // 40 digits make 20 bytes, so index 19 is the last; the "0x" does not count towards the length.
  EXPECT_EQ(decode_fixed<20>("signing address", "0x" + std::string(40, 'f'))->at(19), 0xFF);
  EXPECT_EQ(decode_fixed<20>("signing address", std::string(38, 'f')).error(),
            "Attestation signing address has the wrong length");
  EXPECT_EQ(decode_fixed<32>("actions hash", std::string(66, '0')).error(),
            "Attestation actions hash has the wrong length");
  // 63 digits do not pair up, so this is a hex error although the length is wrong too. The 66
  // digits above decode to 33 bytes and fail on length.
  EXPECT_EQ(decode_fixed<32>("deploy log nonce", std::string(63, '0')).error(),
            "Attestation deploy log nonce is not valid hex");
}

// Evidence that binds: REPORTDATA = SHA-256(address ‖ fingerprint) ‖ nonce.
struct Binding {
  std::string address = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
  // "0c" and 62 sevens are 64 digits, or 32 bytes. The letter gives the upper-case row something
  // to change.
  std::string fingerprint = "0c" + std::string(62, '7');
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 64> report_data{};

  Binding() {
    // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, all different and with no wrap, so a shifted
    // nonce cannot pass for the right one.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bind(address, fingerprint);
  }
  // Refills all 64 bytes from the given texts and the current nonce, but does not store the texts.
  // An edit that changes what is hashed and should still bind has to call it again.
  void bind(std::string_view bound_address, std::string_view bound_fingerprint) {
    // The decoded bytes are hashed, not the digits, which is why upper case or a missing "0x"
    // leaves the binding intact.
    const auto key_hash =
        digest_of<32>(EVP_sha256(), as_text(unhex(bound_address)) + as_text(unhex(bound_fingerprint)));
    std::ranges::copy(key_hash, report_data.begin());
    std::ranges::copy(nonce, report_data.begin() + 32);
  }
};

TEST(ReportDataBinding, TamperTable) {
  struct Row {
    const char* name;
    void (*edit)(Binding&);
    const char* error;  // nullptr: binds
  };
  const Row rows[] = {
      {"as made", [](Binding&) {}, nullptr},
      {"fingerprint in upper case", [](Binding& b) { b.fingerprint = "0C" + std::string(62, '7'); }, nullptr},
      {"address without 0x", [](Binding& b) { b.address = b.address.substr(2); }, nullptr},
      {"empty address bound as no bytes",
       [](Binding& b) {
         // The hash then covers the 32 fingerprint bytes alone.
         b.address = "";
         b.bind(b.address, b.fingerprint);
       },
       nullptr},
      {"address of 40 bytes",
       [](Binding& b) {
         // 80 digits decode to 40 bytes. The address is hashed at whatever length it has, while
         // the fingerprint must be 32 bytes.
         b.address = std::string(80, 'e');
         b.bind(b.address, b.fingerprint);
       },
       nullptr},
      {"another address", [](Binding& b) { b.address = "0x" + std::string(40, '1'); },
       "The quote does not bind this TLS key and signing key"},
      {"another TLS key", [](Binding& b) { b.fingerprint = std::string(64, '7'); },
       "The quote does not bind this TLS key and signing key"},
      {"another nonce", [](Binding& b) { b.nonce[31] ^= 1; }, "The quote was not produced for this request"},
      {"another nonce and key: the binding is told first",
       [](Binding& b) {
         // Both halves now disagree, so the message shows which one is compared first.
         b.nonce[0] ^= 1;
         b.fingerprint = std::string(64, '7');
       },
       "The quote does not bind this TLS key and signing key"},
      {"flipped first half", [](Binding& b) { b.report_data[0] ^= 0x80; },
       "The quote does not bind this TLS key and signing key"},
      {"flipped second half", [](Binding& b) { b.report_data[63] ^= 0x01; },
       "The quote was not produced for this request"},
      {"fingerprint of 31 bytes", [](Binding& b) { b.fingerprint = std::string(62, '7'); },
       "Attestation TLS fingerprint has the wrong length"},
      {"fingerprint of 33 bytes", [](Binding& b) { b.fingerprint = std::string(66, '7'); },
       "Attestation TLS fingerprint has the wrong length"},
      {"fingerprint not hex", [](Binding& b) { b.fingerprint = std::string(63, '7') + "g"; },
       "Attestation TLS fingerprint is not valid hex"},
      {"address not hex", [](Binding& b) { b.address = "0X" + b.address.substr(2); },
       "Attestation signing address is not valid hex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The constructor has already filled the report data when the edit runs, and a new object for
    // each row keeps edits apart.
    Binding b;
    row.edit(b);
    const auto result = check_report_data(b.report_data, b.address, b.fingerprint, b.nonce);
    if (row.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

// An event log made the way the enclave records it, and its RTMR3.
struct Log {
  std::vector<Event> events;

  // The digest covers the type, the name and the raw payload, but not imr. An event moved to
  // another register thus keeps a matching digest, and only the replayed register shows the move.
  void add(std::uint32_t imr, std::uint32_t type, std::string name, const Bytes& payload) {
    // Lowest byte first: 0x08000001 becomes 01 00 00 08. The list of four characters keeps the
    // zero bytes in the string.
    const std::string le = {static_cast<char>(type), static_cast<char>(type >> 8), static_cast<char>(type >> 16),
                            static_cast<char>(type >> 24)};
    const auto digest = digest_of<48>(EVP_sha384(), le + ":" + name + ":" + as_text(payload));
    // The digest has to be taken before this line, because name is moved from here.
    events.push_back(Event{imr, type, to_hex(digest), std::move(name), to_hex(payload.data(), payload.size())});
  }

  // Starts from 48 zero bytes and replaces the value with SHA-384(value ‖ digest) for each event
  // of the register, so order and number both count. It takes the digest as recorded and does not
  // recompute it from the other fields.
  std::array<std::uint8_t, 48> rtmr(std::uint32_t imr = 3) const {
    std::array<std::uint8_t, 48> value{};
    for (const Event& event : events) {
      // Skipping comes before decoding, so an unreadable digest in another register does not fail
      // the test.
      if (event.imr != imr) continue;
      value = digest_of<48>(EVP_sha384(), as_text(value) + as_text(unhex(event.digest)));
    }
    return value;
  }
};

// The tamper table reaches these events by index: 1, 3, 4 and 5 belong to register 3, while 0 and
// 2 do not. Adding or reordering events means changing those edits as well.
Log sample_log() {
  Log log;
  log.add(0, 1, "firmware", {0x01});
  log.add(3, 0x08000001, "system-preparing", {});
  log.add(1, 7, "kernel", {0x02, 0x03});
  log.add(3, 0x08000001, "compose-hash", Bytes(32, 0x5A));
  log.add(3, 0x08000001, "key-provider", Bytes{'{', '}'});
  log.add(3, 0x08000001, "compose-hash", Bytes(32, 0x5B));
  return log;
}

TEST(Rtmr3Replay, ReturnsTheImr3EventsInOrder) {
  const Log log = sample_log();
  const auto replayed = replay_rtmr3(log.events, log.rtmr());
  ASSERT_TRUE(replayed.has_value()) << replayed.error();
  // Four of the six events remain, with their payloads decoded from hex to bytes.
  const std::vector<ReplayedEvent> expected = {
      {"system-preparing", {}},
      {"compose-hash", Bytes(32, 0x5A)},
      {"key-provider", Bytes{'{', '}'}},
      {"compose-hash", Bytes(32, 0x5B)},  // repeats are kept
  };
  EXPECT_EQ(*replayed, expected);
}

TEST(Rtmr3Replay, EventTypeEntersLittleEndian) {
  // SHA-384 of 01 00 00 08 ":compose-hash:" AB CD, worked out apart from the code.
  Event event{3, 0x08000001,
              "e910bac274d132c3c6c23ac10103947a0a07783a277d9aab6bb12db5749cdb296275a888328c43479a8be40268a72a62",
              "compose-hash", "abcd"};
  Log log;
  // Pushed directly instead of through add, so that the digest given above is used and not one
  // computed here.
  log.events.push_back(event);
  EXPECT_TRUE(replay_rtmr3(log.events, log.rtmr()).has_value());
  // Type 1: 01 00 00 00.
  log.events[0].event_type = 1;
  log.events[0].digest =
      "185ecc868cd48d135fc24daee5c9ab421ab797b733b8930b39d6d1daea69cb20673b9c03dc48fab2a37836923debed5b";
  EXPECT_TRUE(replay_rtmr3(log.events, log.rtmr()).has_value());
  log.events[0].event_type = 0x01000008;  // the byte-swapped type hashes differently
  // rtmr() folds the digest as listed and still agrees with it, so the refusal comes from the
  // event's own digest.
  EXPECT_EQ(replay_rtmr3(log.events, log.rtmr()).error(), "Event compose-hash does not match its digest");
}

TEST(Rtmr3Replay, TamperTable) {
  struct Row {
    const char* name;
    void (*edit)(Log& log, std::array<std::uint8_t, 48>& rtmr3);
    const char* error;  // nullptr: replays
  };
  using Rtmr = std::array<std::uint8_t, 48>;
  const Row rows[] = {
      {"as made", [](Log&, Rtmr&) {}, nullptr},
      {"garbage in events of other registers",
       [](Log& log, Rtmr&) {
         // Events 0 and 2 and the one appended for register 4 are left out of the replay, so their
         // hex is never judged.
         log.events[0].digest = "zz";
         log.events[0].event_payload = "0XNOPE";
         log.events[2].digest = "";
         log.events.push_back(Event{4, 0, "x", "not hex", "q"});
       },
       nullptr},
      {"digest in upper case with 0x",
       [](Log& log, Rtmr&) {
         std::string& d = log.events[3].digest;
         std::ranges::transform(d, d.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         // Added after the upper-casing, since a prefix of "0X" would be refused.
         d = "0x" + d;
       },
       nullptr},
      {"payload changed", [](Log& log, Rtmr&) { log.events[3].event_payload[0] = '6'; },
       "Event compose-hash does not match its digest"},
      {"name changed", [](Log& log, Rtmr&) { log.events[4].event = "key-provided"; },
       "Event key-provided does not match its digest"},
      {"type changed", [](Log& log, Rtmr&) { log.events[1].event_type = 0x08000002; },
       "Event system-preparing does not match its digest"},
      {"digest changed",
       [](Log& log, Rtmr&) {
         // 96 digits put the last one at index 95. Choosing between '0' and '1' changes it
         // whatever it was and keeps it valid hex.
         char& last = log.events[1].digest[95];
         last = last == '0' ? '1' : '0';
       },
       "Event system-preparing does not match its digest"},
      {"digest of 47 bytes", [](Log& log, Rtmr&) { log.events[1].digest.resize(94); },
       "Attestation event digest has the wrong length"},
      {"digest not hex", [](Log& log, Rtmr&) { log.events[1].digest[0] = 'x'; },
       "Attestation event digest is not valid hex"},
      {"payload not hex", [](Log& log, Rtmr&) { log.events[3].event_payload += "0"; },
       "Attestation event payload is not valid hex"},
      {"payload read before the digest",
       [](Log& log, Rtmr&) {
         // Either fault alone would be refused: the payload has an odd digit and the digest has no
         // bytes. The message tells which is read first.
         log.events[3].event_payload = "0";
         log.events[3].digest = "";
       },
       "Attestation event payload is not valid hex"},
      {"two events swapped", [](Log& log, Rtmr&) { std::swap(log.events[3], log.events[4]); },
       "The event log does not match the measured RTMR3"},
      {"an event dropped", [](Log& log, Rtmr&) { log.events.erase(log.events.begin() + 4); },
       "The event log does not match the measured RTMR3"},
      {"an event moved to another register", [](Log& log, Rtmr&) { log.events[5].imr = 2; },
       "The event log does not match the measured RTMR3"},
      {"another RTMR3", [](Log&, Rtmr& rtmr3) { rtmr3[47] ^= 1; }, "The event log does not match the measured RTMR3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Log log = sample_log();
    // Taken before the edit, as a measured register would be. Swapped, dropped or moved events
    // still match their own digests and fail only against this value.
    Rtmr rtmr3 = log.rtmr();
    row.edit(log, rtmr3);
    const auto replayed = replay_rtmr3(log.events, rtmr3);
    if (row.error == nullptr) {
      EXPECT_TRUE(replayed.has_value()) << replayed.error();
    } else {
      ASSERT_FALSE(replayed.has_value());
      EXPECT_EQ(replayed.error(), row.error);
    }
  }
}

TEST(Rtmr3Replay, AnEmptyLogMeasuresZero) {
  const std::array<std::uint8_t, 48> zero{};
  auto replayed = replay_rtmr3({}, zero);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_TRUE(replayed->empty());

  // Events are present, but none for register 3, so the replayed value stays at its zero start.
  Log other_registers;
  other_registers.add(0, 1, "firmware", {0x01});
  other_registers.add(2, 1, "initrd", {});
  replayed = replay_rtmr3(other_registers.events, zero);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_TRUE(replayed->empty());

  // Having no events is not a pass in itself: the zero start must still equal the register given.
  std::array<std::uint8_t, 48> not_zero{};
  not_zero[0] = 1;
  EXPECT_EQ(replay_rtmr3({}, not_zero).error(), "The event log does not match the measured RTMR3");
}

TEST(Rtmr3Replay, ReadsTheLogOfAReport) {
  // The log as the report reader hands it over.
  const Log log = sample_log();
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const Event& e : log.events) {
    events.push_back({{"imr", e.imr},
                      {"event_type", e.event_type},
                      {"digest", e.digest},
                      {"event", e.event},
                      {"event_payload", e.event_payload}});
  }
  // Holds just enough for the reader to accept it; the optional deploy log is left out.
  const nlohmann::ordered_json body = {{"model_name", "m"},
                                       {"signing_address", "0x00"},
                                       {"signing_algo", "ecdsa"},
                                       {"intel_quote", ""},
                                       {"nvidia_payload", "{}"},
                                       {"info", {{"tcb_info", {{"app_compose", "{}"}, {"event_log", events}}}}},
                                       {"tls_cert_fingerprint", std::string(64, '0')}};
  const auto report = read_attestation_report(body.dump());
  ASSERT_TRUE(report.has_value()) << report.error();
  // The register comes from the log before it became JSON, so the replay succeeds only if types,
  // names, digests and payloads survive the round trip.
  const auto replayed = replay_rtmr3(report->info.tcb_info.event_log, log.rtmr());
  ASSERT_TRUE(replayed.has_value()) << replayed.error();
  EXPECT_EQ(replayed->size(), 4u);
}

}  // namespace
}  // namespace app_lib::summary::nearai::evidence
