// The strict reader of the attestation report and the signature record.
#include "summary/nearai/evidence/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <format>
#include <nlohmann/json.hpp>
#include <string>

namespace app_lib::summary::nearai::evidence {
namespace {

using nlohmann::ordered_json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds JSON texts to the two readers and checks the decoded members or the start and position of
// the error. The builders make an acceptable report and deploy log; with() changes such a report
// as a JSON value, while replaced() changes its text for what a JSON value would lose, such as
// repeated keys or the spelling of a number. The resulting bodies go into tables of Case rows, and
// a loop runs each one through the reader. Separate tests cover exact positions and decoded
// values.
ordered_json event_json(unsigned imr, std::string name) {
  return ordered_json{{"imr", imr},
                      {"event_type", 134217729},
                      {"digest", std::string(96, 'a')},
                      {"event", std::move(name)},
                      {"event_payload", "abcd"}};
}

// The values have the right JSON types but need not make sense as evidence: the digests are one
// repeated letter. The event for register 3 is at index 1, which the edits below depend on.
// Members are dumped in this order and without spaces, as the text searches expect.
ordered_json report_json() {
  return ordered_json{
      {"model_name", "org/model"},
      {"signing_address", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {"signing_algo", "ecdsa"},
      {"intel_quote", "0400"},
      {"nvidia_payload", "{\"nonce\":\"00\"}"},
      {"info",
       {{"tcb_info",
         {{"app_compose", "{\"docker_compose_file\":\"x\"}"},
          {"event_log", ordered_json::array({event_json(0, "boot"), event_json(3, "compose-hash")})}}}}},
      {"tls_cert_fingerprint", std::string(64, 'b')},
  };
}

// The report may lack this object, so tests add it where needed. Its actions mix an object, a
// text, a number and an array, because entries are kept as plain JSON.
ordered_json deploy_log_json() {
  return ordered_json{
      {"actions", ordered_json::array({{{"action", "compose_up"}}, "text", 7, ordered_json::array({1, 2})})},
      {"actions_hash", std::string(64, 'c')},
      {"nonce", std::string(64, 'd')},
      {"quote", "0500"}};
}

TEST(AttestationReportReader, ReadsEveryMemberAsDecoded) {
  ordered_json body = report_json();
  body["compose_manager_attestation"] = deploy_log_json();
  auto report = read_attestation_report(body.dump());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->model_name, "org/model");
  // Mixed case and the "0x" come through unchanged; the reader does not decode or normalise the
  // address.
  EXPECT_EQ(report->signing_address, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  // A JSON document inside a string stays text and is not parsed.
  EXPECT_EQ(report->nvidia_payload, "{\"nonce\":\"00\"}");
  EXPECT_EQ(report->tls_cert_fingerprint, std::string(64, 'b'));
  const auto& log = report->info.tcb_info.event_log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].imr, 3u);
  // 134217729 is 0x08000001 in decimal, as JSON has no hex numbers.
  EXPECT_EQ(log[1].event_type, 134217729u);
  EXPECT_EQ(log[1].event, "compose-hash");
  EXPECT_EQ(log[1].event_payload, "abcd");
  // Stops the test here if the deploy log is absent, since the lines below look inside the
  // optional.
  ASSERT_TRUE(report->compose_manager_attestation.has_value());
  const auto& actions = report->compose_manager_attestation->actions;
  ASSERT_EQ(actions.size(), 4u);  // mixed kinds, in order
  EXPECT_EQ(actions[0], (ordered_json{{"action", "compose_up"}}));
  EXPECT_EQ(actions[1], "text");
  EXPECT_EQ(actions[2], 7);
  EXPECT_EQ(actions[3], ordered_json::array({1, 2}));
  EXPECT_EQ(report->compose_manager_attestation->quote, "0500");
}

TEST(AttestationReportReader, TextIsWhatTheJsonStringDecodesTo) {
  // Escapes resolved, white space and case kept: this text is hashed as is.
  const std::string body = report_json().dump();
  // A raw literal, so the backslashes are those that dump() writes. The search has to match that
  // text exactly.
  const std::string original = R"("app_compose":"{\"docker_compose_file\":\"x\"}")";
  std::string edited = body;
  edited.replace(edited.find(original), original.size(), R"("app_compose":" A\u00e9\n\"b\"\t ")");
  auto report = read_attestation_report(edited);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->info.tcb_info.app_compose, " A\xC3\xA9\n\"b\"\t ");
}

// One row for either reader. The body is a std::string with its own length, so it can be malformed
// or hold a NUL byte.
struct Case {
  const char* name;
  std::string body;
  const char* error;  // the text begins with it; nullptr: accepted
};

// Starts from a fresh report each time. The plain function pointer takes only lambdas without
// captures.
std::string with(void (*edit)(ordered_json&)) {
  ordered_json body = report_json();
  edit(body);
  return body.dump();
}

// The body with `from` replaced once by `to`, for faults an object cannot hold.
std::string replaced(std::string from, std::string to) {
  std::string body = report_json().dump();
  // Finds the first match only: the event_type row changes event 0, since both events hold the
  // same number there.
  const auto at = body.find(from);
  // ADD_FAILURE works in a function that returns a value, where a fatal failure would not compile.
  // The unchanged body is then returned and its row still runs.
  if (at == std::string::npos)
    ADD_FAILURE() << "no " << from;
  else
    body.replace(at, from.size(), to);
  return body;
}

// Two levels give "[[]]". Put inside the report, whose own object is level one, 127 arrays reach
// the allowed 128 levels and 128 arrays reach 129.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(AttestationReportReader, StrictnessTable) {
  // Found once, in the second event, as the first has imr 0. The number is judged as written: 3.0
  // and 3e0 are refused although they equal 3. 4294967295 is the largest u32, and 4294967296 is
  // one past it.
  const std::string imr3 = R"("imr":3)";
  const Case cases[] = {
      {"plain", report_json().dump(), nullptr},
      {"deploy log absent", report_json().dump(), nullptr},
      {"deploy log null", with([](ordered_json& b) { b["compose_manager_attestation"] = nullptr; }), nullptr},
      {"missing tls_cert_fingerprint", with([](ordered_json& b) { b.erase("tls_cert_fingerprint"); }),
       "missing field `tls_cert_fingerprint`"},
      {"missing model_name and info names the first", with([](ordered_json& b) {
         // info is erased first, yet model_name is the one reported, so the order of erasing plays
         // no part.
         b.erase("info");
         b.erase("model_name");
       }),
       "missing field `model_name`"},
      {"missing nested member", with([](ordered_json& b) { b["info"]["tcb_info"].erase("event_log"); }),
       "missing field `event_log`"},
      {"missing event member", with([](ordered_json& b) { b["info"]["tcb_info"]["event_log"][1].erase("digest"); }),
       "missing field `digest`"},
      {"missing deploy log member", with([](ordered_json& b) {
         b["compose_manager_attestation"] = deploy_log_json();
         // The deploy log may be absent or null as a whole, but once it is an object its own
         // members are required.
         b["compose_manager_attestation"].erase("nonce");
       }),
       "missing field `nonce`"},
      {"unknown members of any type", with([](ordered_json& b) {
         // Members the reader does not know are passed over whatever their type, at the top, in
         // info and in an event alike.
         b["extra"] = ordered_json{{"deep", ordered_json::array({1, "x", nullptr})}};
         b["count"] = 12.5;
         b["info"]["note"] = ordered_json::array();
         b["info"]["tcb_info"]["event_log"][0]["more"] = true;
       }),
       nullptr},
      {"tcb_info as a string", with([](ordered_json& b) { b["info"]["tcb_info"] = b["info"]["tcb_info"].dump(); }),
       "invalid type: string"},
      {"info as an array", with([](ordered_json& b) { b["info"] = ordered_json::array(); }), "invalid type: sequence"},
      {"event_log as an object",
       with([](ordered_json& b) { b["info"]["tcb_info"]["event_log"] = ordered_json::object(); }), "invalid type: map"},
      {"imr 3.0", replaced(imr3, R"("imr":3.0)"), "invalid type: floating point `3.0`, expected u32"},
      {"imr 3e0", replaced(imr3, R"("imr":3e0)"), "invalid type: floating point"},
      {"imr -1", replaced(imr3, R"("imr":-1)"), "invalid value: integer `-1`, expected u32"},
      {"imr 4294967296", replaced(imr3, R"("imr":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {"imr as text", replaced(imr3, R"("imr":"3")"), "invalid type: string \"3\", expected u32"},
      {"imr 4294967295", replaced(imr3, R"("imr":4294967295)"), nullptr},
      {"event_type too large", replaced(R"("event_type":134217729)", R"("event_type":18446744073709551615)"),
       "invalid value: integer"},
      {"null for a required text", with([](ordered_json& b) { b["model_name"] = nullptr; }),
       "invalid type: null, expected a string"},
      {"null for a required object", with([](ordered_json& b) { b["info"] = nullptr; }), "invalid type: null"},
      {"number for text", with([](ordered_json& b) { b["signing_algo"] = 1; }), "invalid type: integer `1`"},
      {"boolean for text", with([](ordered_json& b) { b["intel_quote"] = true; }), "invalid type: boolean"},
      {"deploy log of the wrong type", with([](ordered_json& b) { b["compose_manager_attestation"] = "x"; }),
       "invalid type: string"},
      {"actions not an array", with([](ordered_json& b) {
         // The deploy log has to be added before one of its members can be spoilt.
         b["compose_manager_attestation"] = deploy_log_json();
         b["compose_manager_attestation"]["actions"] = ordered_json::object();
       }),
       "invalid type: map"},
      {"empty event_log and actions", with([](ordered_json& b) {
         // An empty array is accepted where a missing or null one would not count as a list of no
         // entries.
         b["info"]["tcb_info"]["event_log"] = ordered_json::array();
         b["compose_manager_attestation"] = deploy_log_json();
         b["compose_manager_attestation"]["actions"] = ordered_json::array();
       }),
       nullptr},
      {"repeated listed member",
       replaced(R"("signing_algo":"ecdsa")", R"("signing_algo":"ecdsa","signing_algo":"none")"),
       "duplicate field `signing_algo`"},
      {"repeated member written with an escape",
       replaced(R"("signing_algo":"ecdsa")", R"("signing_algo":"ecdsa","signing\u005falgo":"none")"),
       "duplicate field `signing_algo`"},
      {"repeated event member", replaced(R"("event":"compose-hash")", R"("event":"compose-hash","event":"x")"),
       "duplicate field `event`"},
      {"repeated unknown member is ignored",
       replaced(R"("signing_algo":"ecdsa")", R"("signing_algo":"ecdsa","x":1,"x":2)"), nullptr},
      {"trailing white space", report_json().dump() + " \t\r\n \n", nullptr},
      {"a second value", report_json().dump() + " {}", "syntax error"},
      {"trailing text", report_json().dump() + "x", "syntax error"},
      {"trailing NUL", report_json().dump() + std::string(1, '\0'), "syntax error"},
      {"nesting of 128 levels",
       replaced(R"("signing_algo":"ecdsa")", R"("signing_algo":"ecdsa","x":)" + nested_arrays(127)), nullptr},
      {"nesting of 129 levels",
       replaced(R"("signing_algo":"ecdsa")", R"("signing_algo":"ecdsa","x":)" + nested_arrays(128)),
       "nesting deeper than 128 levels"},
      {"array form of the record", "[\"org/model\"]", "invalid type: sequence, expected struct AttestationReport"},
      {"not JSON", "model_name=x", "syntax error"},
      {"empty body", "", "attempting to parse an empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = read_attestation_report(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(report.has_value()) << report.error();
    } else {
      ASSERT_FALSE(report.has_value());
      // Only the start is compared, because the position that follows depends on the body.
      EXPECT_THAT(report.error(), StartsWith(c.error));
      // Syntax faults and even an empty body carry a position, so callers can rely on it in each
      // refused row.
      EXPECT_THAT(report.error(), HasSubstr(" at line "));
    }
  }
}

// Shows that entries under actions are strict about repeats, although their members are kept as
// plain JSON. A repeated unknown member beside the report's own members is ignored instead.
TEST(AttestationReportReader, RepeatWithinADeployLogEntryIsRefused) {
  ordered_json body = report_json();
  body["compose_manager_attestation"] = deploy_log_json();
  std::string text = body.dump();
  const std::string entry = R"({"action":"compose_up"})";
  // Done on the text, since a JSON object holds each key once and would drop the second action.
  text.replace(text.find(entry), entry.size(), R"({"action":"compose_up","action":"compose_down"})");
  const auto report = read_attestation_report(text);
  ASSERT_FALSE(report.has_value());
  EXPECT_THAT(report.error(), StartsWith("duplicate field `action`"));
}

TEST(AttestationReportReader, ErrorsNameWhereTheFaultIs) {
  // The type fault at the value; the missing member at its object's end.
  const std::string wrong_type = "{\n  \"model_name\": 5\n}";
  auto report = read_attestation_report(wrong_type);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "invalid type: integer `5`, expected a string at line 2 column 17");

  ordered_json body = report_json();
  body["info"]["tcb_info"]["event_log"][1].erase("event_payload");
  // Indented by one space, so the text has many lines and both numbers of the position are tested.
  const std::string pretty = body.dump(1);
  report = read_attestation_report(pretty);
  ASSERT_FALSE(report.has_value());
  // The second event's closing brace.
  std::size_t line = 1, column = 1;
  // The first event is named "boot", so the first match lies in the second event. The next '}'
  // closes that event, as nothing nested follows the name.
  const std::size_t second = pretty.find("\"compose-hash\"");
  const std::size_t brace = pretty.find('}', second);
  // Counts the characters before the brace. Both numbers start at one, so after the loop they give
  // the place of the brace itself.
  for (std::size_t i = 0; i < brace; ++i) {
    if (pretty[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  EXPECT_EQ(report.error(), std::format("missing field `event_payload` at line {} column {}", line, column));

  body = report_json();
  body["info"]["tcb_info"]["event_log"][1]["imr"] = -3;
  report = read_attestation_report(body.dump());
  ASSERT_FALSE(report.has_value());
  const std::string compact = body.dump();
  // The compact text is a single line and "-3" occurs in it once, so the offset from zero plus one
  // is the column of the minus sign.
  const std::size_t value = compact.find("-3");
  EXPECT_THAT(report.error(), EndsWith(std::format(" at line 1 column {}", value + 1)));
}

TEST(ChatSignatureReader, Table) {
  const ordered_json base = {{"text", "m:a:b"}, {"signature", "0x00"}, {"signing_address", "0xab"}};
  // Copies base for each call, so edits do not add up. The auto parameter takes each lambda as its
  // own type.
  const auto body = [&](auto edit) {
    ordered_json b = base;
    edit(b);
    return b.dump();
  };
  // An absent signature_kind and a null one are both accepted, but a number is not. A signing_algo
  // is passed over as an unknown member.
  const Case cases[] = {
      {"plain", base.dump(), nullptr},
      {"kind null", body([](ordered_json& b) { b["signature_kind"] = nullptr; }), nullptr},
      {"kind given", body([](ordered_json& b) { b["signature_kind"] = "provider_tee"; }), nullptr},
      {"extra signing_algo", body([](ordered_json& b) { b["signing_algo"] = "ecdsa"; }), nullptr},
      {"kind a number", body([](ordered_json& b) { b["signature_kind"] = 1; }), "invalid type: integer `1`"},
      {"missing text", body([](ordered_json& b) { b.erase("text"); }), "missing field `text`"},
      {"missing address", body([](ordered_json& b) { b.erase("signing_address"); }), "missing field `signing_address`"},
      {"repeated signature", R"({"text":"m:a:b","signature":"00","signature":"01","signing_address":"0xab"})",
       "duplicate field `signature`"},
      {"trailing text", base.dump() + "]", "syntax error"},
      {"trailing line feed", base.dump() + "\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = read_chat_signature(c.body);
    if (c.error == nullptr) {
      // The table asks only whether a body is accepted; the values are compared after the loop.
      EXPECT_TRUE(record.has_value()) << record.error();
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_THAT(record.error(), StartsWith(c.error));
      EXPECT_THAT(record.error(), HasSubstr(" at line "));
    }
  }
  auto without = read_chat_signature(base.dump());
  auto with_null = read_chat_signature(body([](ordered_json& b) { b["signature_kind"] = nullptr; }));
  auto with_kind = read_chat_signature(body([](ordered_json& b) { b["signature_kind"] = "provider_tee"; }));
  // All three have to hold a record before the lines below look inside them.
  ASSERT_TRUE(without && with_null && with_kind);
  EXPECT_FALSE(without->signature_kind.has_value());
  // Null gives the same empty optional as leaving the member out.
  EXPECT_FALSE(with_null->signature_kind.has_value());
  // Comparing the optional with the text also fails if it is empty, so no separate check is
  // needed.
  EXPECT_EQ(with_kind->signature_kind, "provider_tee");
  EXPECT_EQ(without->text, "m:a:b");
  // The signature stays hex text with its prefix, as it was sent.
  EXPECT_EQ(without->signature, "0x00");
  EXPECT_EQ(without->signing_address, "0xab");
}

}  // namespace
}  // namespace app_lib::summary::nearai::evidence
