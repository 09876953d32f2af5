/*
 * Pins how a deploy log is checked and replayed. Its actions are written in a canonical JSON form
 * and hashed, the hash and a nonce are compared with a quote's report data, and the recorded
 * manager images are compared with the measured ones. The Log fixture builds a consistent set of
 * these values with seal, and tests then damage one part at a time. The later tests take measured
 * image names out of a text and replay compose_up and compose_down entries into the set of
 * services still running.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.h"
#include "summary/nearai/evidence/deploy_log.h"

namespace ev = app_lib::summary::nearai::evidence;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A null JSON value is returned on failure, so the test goes on after the EXPECT has recorded the
// bad text.
Json strict(std::string_view text) {
  auto parsed = app_lib::common::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Json();
}

// canonical_json writes into a string the caller supplies, hence the local that starts out empty.
std::string canonical(std::string_view text) {
  std::string out;
  ev::canonical_json(strict(text), out);
  return out;
}

// The vector is sized before the call because SHA256 writes its 32 bytes straight into the buffer.
Bytes sha256(std::string_view text) {
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The high half of each byte comes first, so 0x5a becomes "5a".
std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The prefix followed by exactly 64 hex digits is the form measured_manager_images recognises, so
// this image can stand in the measured list.
const std::string kManager = std::string(ev::kManagerImagePrefix) + std::string(64, 'b');

// A deploy log as the manager attests it, and its quote's REPORTDATA.
struct Log {
  std::vector<Json> actions;
  // Lower-case hex of the SHA-256 over the canonical text of the actions.
  std::string actions_hash;
  // The nonce as the log states it, in hex. It is kept apart from the raw nonce below so that a
  // case can make the two disagree.
  std::string nonce_text;
  // 64 bytes once sealed: the digest in bytes 0 to 31, the nonce in bytes 32 to 63.
  Bytes report_data;
  // The raw nonce of the request, which the tests pass as the expected one.
  Bytes nonce = Bytes(32, 0x5a);

  // Derives the other values from actions and nonce, so it has to run again after either changes.
  // Cases that expect a hash mismatch change the actions and leave this call out.
  void seal() {
    std::string text;
    // Parentheses matter here: they turn the vector into a JSON array, while braces could wrap
    // that array in another one.
    ev::canonical_json(Json(actions), text);
    const Bytes digest = sha256(text);
    actions_hash = hex(digest);
    nonce_text = hex(nonce);
    report_data = digest;
    report_data.insert(report_data.end(), nonce.begin(), nonce.end());
  }
};

Log standard_log() {
  Log log;
  log.actions = {strict(R"({"action":"compose_manager_started","image":")" + kManager + R"(","at":1.5})"),
                 strict(R"({"action":"compose_up","file":"a.yaml","commit":"c1","file_sha256":"f1"})")};
  log.seal();
  return log;
}

// The record overload of check_compose_manager reads the log's parts from a struct like this, so
// the member names matter.
struct Record {
  std::vector<Json> actions;
  std::string actions_hash;
  std::string nonce;
  std::string quote;
};

}  // namespace

// Object keys are sorted by their bytes: the empty key, then B, a and aa, and é after z because
// its UTF-8 form starts with 0xc3. In strings, control characters keep an escape, in the short
// form where JSON has one, while an escaped slash, 0x7f and non-ASCII characters are written out
// directly.
TEST(DeployLog, CanonicalForm) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  // Integers stay exact across the signed and unsigned 64-bit ranges; 18446744073709551616 is one
  // too large and becomes a double. Doubles keep a fraction, so 2.0 and 2 hash differently, and
  // -0.0 keeps its sign while the integer -0 does not. Plain notation reaches from 0.00001 up to
  // just below 1e16; 0.000001 and 1e16 take an exponent. Any change in these forms would alter the
  // hash of a log that has not changed.
  const std::vector<Case> cases{
      {R"( { "b" : 1, "a" : { "d" : [ 1 , 2 ], "c" : null } } )", R"({"a":{"c":null,"d":[1,2]},"b":1})"},
      {R"({"aa":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"aa":1})"},
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},
      {R"("x\ny\u001f")", R"("x\ny\u001f")"},
      {R"("\"\\\b\f\r\t\u0001\u0000")", R"("\"\\\b\f\r\t\u0001\u0000")"},
      {R"("a\/b\u007f\u00e9\ud83d\ude00")", "\"a/b\x7f\u00e9\U0001F600\""},
      {"[true,false,null,[],{}]", "[true,false,null,[],{}]"},
      {"2", "2"},
      {"-3", "-3"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"2.0", "2.0"},
      {"1e2", "100.0"},
      {"-1.5", "-1.5"},
      {"0.5", "0.5"},
      {"123.456", "123.456"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-0.0000012", "-1.2e-6"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.25e17", "1.25e17"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.input), c.canonical) << c.input;
  std::string plain;
  // The function also takes plain nlohmann::json, not just the ordered type used elsewhere here.
  ev::canonical_json(nlohmann::json::parse(R"({"b":[1.0],"a":"x"})"), plain);
  EXPECT_EQ(plain, R"({"a":"x","b":[1.0]})");
}

TEST(DeployLog, HashIgnoresMemberOrderAndSpacingButNotActionOrder) {
  const auto hash_of = [](std::string_view log) {
    std::string text;
    ev::canonical_json(strict(log), text);
    return sha256(text);
  };
  const auto one = hash_of(R"([{"action":"compose_up","file":"a"},{"action":"x"}])");
  // Same content with the members swapped and extra white space, so the canonical text and its
  // hash are equal.
  EXPECT_EQ(one, hash_of(" [ {\"file\" : \"a\",\n \"action\":\"compose_up\"} , {\"action\":\"x\"} ] "));
  // The order of the array is the order of events and has to count.
  EXPECT_NE(one, hash_of(R"([{"action":"x"},{"action":"compose_up","file":"a"}])"));
  EXPECT_EQ(hash_of("[]"), sha256("[]"));
}

// Manager starts are judged in order. The first image without the expected prefix fails the log,
// even when a good manager started before it. Among images with the prefix the last start decides:
// measured followed by unmeasured is unmeasured, and the reverse is measured. Entries that are not
// objects, or that name no image as text, have no say in this but still add to the count, so a
// bare prefix with "[1]" and a string gives 3.
TEST(DeployLog, ChecksHashNonceBindingAndManager) {
  struct Case {
    std::string name;
    // Runs on a log that is already sealed, so what it changes no longer fits the rest unless it
    // seals again.
    std::function<void(Log&)> tamper;
    std::string expected;  // "(n, measured)" or the error
  };
  // Replaces the actions and seals again, so the hash and the quote fit and the outcome rests on
  // the manager entries. The inner lambda captures by copy because entries is gone once the outer
  // one returns.
  const auto actions = [](std::vector<std::string> entries) {
    return [=](Log& log) {
      log.actions.clear();
      for (const auto& entry : entries) log.actions.push_back(strict(entry));
      log.seal();
    };
  };
  const auto started = [](const std::string& image) {
    return R"({"action":"compose_manager_started","image":")" + image + R"("})";
  };
  // Lower-case "0x" is stripped however often it repeats, but the X of "0X" counts as a bad hex
  // digit. Malformed hex and wrong length are separate errors: 63 digits are no whole number of
  // bytes, while 62 and 66 digits decode to 31 and 33 bytes. In the report data, index 40 lies in
  // the nonce half and index 0 in the digest half, so both halves are shown to be compared.
  const std::vector<Case> cases{
      {"verified", [](Log&) {}, "(2, measured)"},
      {"hash with prefixes", [](Log& log) { log.actions_hash = "0x0x" + log.actions_hash; }, "(2, measured)"},
      {"hash in upper case",
       [](Log& log) { std::ranges::transform(log.actions_hash, log.actions_hash.begin(), ::toupper); },
       "(2, measured)"},
      {"hash not hex", [](Log& log) { log.actions_hash[3] = 'g'; }, "Attestation actions hash is not valid hex"},
      {"hash odd", [](Log& log) { log.actions_hash.pop_back(); }, "Attestation actions hash is not valid hex"},
      {"hash short", [](Log& log) { log.actions_hash.resize(62); }, "Attestation actions hash has the wrong length"},
      {"hash long", [](Log& log) { log.actions_hash += "00"; }, "Attestation actions hash has the wrong length"},
      {"hash upper-case prefix", [](Log& log) { log.actions_hash = "0X" + log.actions_hash; },
       "Attestation actions hash is not valid hex"},
      {"action changed after hashing", [](Log& log) { log.actions[1]["file"] = "b.yaml"; },
       "The deploy log does not match its hash"},
      {"action added after hashing", [](Log& log) { log.actions.push_back(Json::object()); },
       "The deploy log does not match its hash"},
      {"nonce not hex", [](Log& log) { log.nonce_text = "xy"; }, "Attestation deploy log nonce is not valid hex"},
      {"nonce short", [](Log& log) { log.nonce_text.resize(32); }, "Attestation deploy log nonce has the wrong length"},
      {"another request's log", [](Log& log) { log.nonce_text = hex(Bytes(32, 0x11)); },
       "The deploy log was not produced for this request"},
      {"quote with another nonce", [](Log& log) { log.report_data[40] ^= 1; },
       "The deploy log is not bound to its quote"},
      {"quote with another hash", [](Log& log) { log.report_data[0] ^= 1; }, "The deploy log is not bound to its quote"},
      {"short report data", [](Log& log) { log.report_data.resize(32); }, "The deploy log is not bound to its quote"},
      {"empty log", actions({}), "The deploy log does not record the deploy manager starting"},
      {"start without image",
       actions({R"({"action":"compose_manager_started"})", R"({"action":"compose_manager_started","image":7})"}),
       "The deploy log does not record the deploy manager starting"},
      {"foreign second manager", actions({started(kManager), started("evil/manager:1")}),
       "An unexpected deploy manager ran: evil/manager:1"},
      {"foreign first manager", actions({started("a:1"), started("b:1")}), "An unexpected deploy manager ran: a:1"},
      {"measured then unmeasured", actions({started(kManager), started(std::string(ev::kManagerImagePrefix) + "00")}),
       "(2, unmeasured)"},
      {"unmeasured then measured", actions({started(std::string(ev::kManagerImagePrefix)), started(kManager)}),
       "(2, measured)"},
      {"bare prefix", actions({started(std::string(ev::kManagerImagePrefix)), "[1]", "\"text\""}), "(3, unmeasured)"},
      {"other entries are inert", actions({started(kManager), R"({"action":"compose_manager_started","image":null})",
                                           R"({"action":"other","image":"evil"})", R"({"image":"evil"})"}),
       "(4, measured)"},
  };
  const std::vector<std::string> measured{kManager};
  for (const auto& c : cases) {
    // A new log for each case keeps one case's damage out of the next.
    Log log = standard_log();
    c.tamper(log);
    const auto result =
        ev::check_compose_manager(log.actions, log.actions_hash, log.nonce_text, log.report_data, log.nonce, measured);
    // Folds a result and an error into one string, so both kinds of outcome fit the same column of
    // the table.
    const std::string got =
        result ? std::format("({}, {})", result->actions, result->measured_manager ? "measured" : "unmeasured")
               : result.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The empty log passes its hash only as the hash of "[]".
  Log empty;
  // An empty vector turns into an empty JSON array and not into null, which is why the hashed text
  // is "[]".
  empty.seal();
  EXPECT_EQ(empty.actions_hash, hex(sha256("[]")));
}

TEST(DeployLog, ChecksARecordAsTheReportHoldsIt) {
  const Log log = standard_log();
  const std::vector<std::string> measured{kManager};
  // The quote is a mere filler: the report data is passed separately and is what gets compared.
  const Record record{log.actions, log.actions_hash, log.nonce_text, "00"};
  const auto checked = ev::check_compose_manager(record, log.report_data, log.nonce, measured);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->actions, 2u);
  // Holds the actions as one JSON array instead of a vector and has no quote member, so the
  // overload has to work with either shape.
  struct JsonRecord {
    Json actions;
    std::string actions_hash;
    std::string nonce;
  };
  const JsonRecord as_array{Json(log.actions), log.actions_hash, log.nonce_text};
  EXPECT_TRUE(ev::check_compose_manager(as_array, log.report_data, log.nonce, measured));
}

TEST(DeployLog, MeasuredManagerImages) {
  const std::string prefix(ev::kManagerImagePrefix);
  const std::string lower = prefix + std::string(64, 'a');
  const std::string upper = prefix + std::string(64, 'A');
  // Holds runs of 65 and 63 digits, which must be skipped and not cut or padded, lower twice, and
  // a doubled prefix of which the second half begins a real match.
  const std::string text = "{\"image\":\"" + lower + "\"} " + prefix + std::string(65, 'c') + " " + prefix +
                           std::string(63, 'd') + " " + upper + "@" + lower + "x" + prefix + prefix +
                           std::string(64, 'e');
  // The result is sorted and free of duplicates: upper comes before lower in byte order although
  // the text has it later.
  EXPECT_EQ(ev::measured_manager_images(text), (std::vector<std::string>{upper, lower, prefix + std::string(64, 'e')}));
  EXPECT_TRUE(ev::measured_manager_images("").empty());
}

TEST(DeployLog, ReplaysWhatIsStillRunning) {
  // The digest is "h" plus the commit, so commit 1 gives h1 as in f1 below. Without services the
  // entry starts the whole file.
  const auto up = [](std::string file, std::string commit, std::vector<std::string> services = {}) {
    Json entry{{"action", "compose_up"}, {"file", file}, {"commit", commit}, {"file_sha256", "h" + commit}};
    if (!services.empty()) entry["services"] = services;
    return entry;
  };
  // A missing file leaves the member out altogether, which is different from an empty name.
  const auto down = [](std::optional<std::string> file, std::vector<std::string> services = {}) {
    Json entry{{"action", "compose_down"}};
    if (file) entry["file"] = *file;
    if (!services.empty()) entry["services"] = services;
    return entry;
  };
  const ev::Deployment f1{"1", "F", "h1"};
  const ev::Deployment g2{"2", "G", "h2"};

  // Services started one by one, then their whole file.
  auto running = ev::running_services(std::vector<Json>{up("F", "1", {"a", "b"}), up("F", "1")});
  // a and b were started from F by entry 0; starting all of F in entry 1 absorbs them, and the
  // record keeps index 1 with nothing stopped.
  EXPECT_TRUE(running.by_service.empty());
  ASSERT_EQ(running.by_file.size(), 1u);
  EXPECT_EQ(running.by_file.at("F"), (ev::WholeFile{f1, 1, {}}));

  // A service stopped after whole files started is stopped in each of them.
  running = ev::running_services(std::vector<Json>{up("F", "1"), up("G", "2"), down(std::nullopt, {"a"})});
  EXPECT_EQ(running.by_file.at("F").stopped, (std::set<std::string>{"a"}));
  EXPECT_EQ(running.by_file.at("G").stopped, (std::set<std::string>{"a"}));

  // An incomplete compose_up takes the service down.
  Json incomplete{{"action", "compose_up"}, {"file", "G"}, {"commit", "2"}, {"services", {"a", 5}}};
  running = ev::running_services(std::vector<Json>{up("F", "1", {"a", "b"}), incomplete});
  // The entry has no file_sha256 and lists a number among its services, yet a is still removed.
  // Only b is left, from entry 0.
  EXPECT_EQ(running.by_service.size(), 1u);
  EXPECT_EQ(running.by_service.at("b"), (std::pair<std::size_t, ev::Deployment>{0, f1}));

  // compose_down of nothing changes nothing; of a file takes it and its services.
  const std::vector<Json> base{up("F", "1"), up("F", "1", {"x"}), up("G", "2", {"y"}), up("H", "3")};
  auto before = ev::running_services(base);
  auto after_nothing = base;
  // With neither a file nor services the entry names nothing to stop.
  after_nothing.push_back(down(std::nullopt));
  EXPECT_EQ(ev::running_services(after_nothing), before);
  auto after_file = base;
  after_file.push_back(down("F"));
  running = ev::running_services(after_file);
  // F's own record goes together with x, which was started from F. H and y belong to other files,
  // and y keeps the index 2 of its entry.
  EXPECT_EQ(running.by_file.count("F"), 0u);
  EXPECT_EQ(running.by_file.count("H"), 1u);
  EXPECT_EQ(running.by_service.count("x"), 0u);
  EXPECT_EQ(running.by_service.at("y"), (std::pair<std::size_t, ev::Deployment>{2, g2}));

  // Entries that are not actions are inert but still counted.
  running = ev::running_services(std::vector<Json>{Json(5), Json{{"action", 1}}, up("F", "1", {"s"})});
  // The two inert entries hold positions 0 and 1, so the index stays a position in the full log.
  EXPECT_EQ(running.by_service.at("s").first, 2u);

  // Services started one by one after a whole file are redeployed after it.
  running = ev::running_services(std::vector<Json>{up("G", "2", {"early"}), up("F", "1"), up("G", "2", {"late"}),
                                                   up("F", "1", {"again"})});
  std::vector<std::string> names{"kept"};
  ev::redeployed_after(running, running.by_file.at("F"), names);
  // F started at index 1, so early at index 0 is left out. late counts although it comes from G.
  // The names are appended to what was there, in name order and not in starting order.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "again", "late"}));
}

TEST(DeployLog, DeploymentsOrderByCommitThenFileThenDigest) {
  // The last entry has the smallest digest but the larger file name, which shows that the file is
  // compared before the digest.
  const std::vector<ev::Deployment> sorted{{"a", "z", "z"}, {"ab", "a", "a"}, {"b", "a", "a"}, {"b", "a", "b"},
                                           {"b", "b", ""}};
  EXPECT_TRUE(std::ranges::is_sorted(sorted));
  // Comparison is by byte value, so upper case sorts before lower case.
  EXPECT_LT((ev::Deployment{"B", "", ""}), (ev::Deployment{"a", "", ""}));
}
