// The toolkit-free parts of the GTK back end: the bridge's messages, the
// names the page may call, answers and event delivery (run in a real
// JavaScriptCore context), and the application's URIs.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/scheme.h"

namespace app_lib::shell::gtk {
namespace {

using nlohmann::ordered_json;

// The arguments travel as JSON text inside the JSON message, so parse_call has to parse twice:
// once for the message, then again for the string held in "args". The escaped quotes belong to
// that inner text.
TEST(BridgeCall, TakesNameAndArgumentObject) {
  auto call = bridge::parse_call(R"({"id":7,"name":"api_get_meeting","args":"{\"meetingId\":\"m1\",\"n\":2}"})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "api_get_meeting");
  EXPECT_EQ(call->args, ordered_json::parse(R"({"meetingId":"m1","n":2})"));
}

TEST(BridgeCall, RefusesMalformedMessages) {
  // Only the start of each error is compared, since what follows "invalid bridge call: " for
  // broken JSON is the parser's own wording.
  struct Case {
    const char* message;
    const char* error_start;
  };
  // Arguments given as a real object rather than a string count as missing, not as malformed. The
  // last two cases repeat a key once in the inner text and once in the outer message, so both
  // parses must refuse duplicates.
  const std::vector<Case> cases = {
      {"not json", "invalid bridge call: "},
      {R"(["name","{}"])", "invalid bridge call: the message is not an object"},
      {R"({"args":"{}"})", "invalid bridge call: the name is missing"},
      {R"({"name":5,"args":"{}"})", "invalid bridge call: the name is missing"},
      {R"({"name":"x"})", "invalid bridge call: the arguments are missing"},
      {R"({"name":"x","args":{}})", "invalid bridge call: the arguments are missing"},
      {R"({"name":"x","args":"[1]"})", "invalid bridge call: the arguments are not an object"},
      {R"({"name":"x","args":"{\"a\":1"})", "invalid bridge call: "},
      // A repeated key must not let one copy pass checks and the other act.
      {R"({"name":"x","args":"{\"key\":1,\"key\":2}"})", "invalid bridge call: duplicate field `key`"},
      {R"({"name":"x","name":"y","args":"{}"})", "invalid bridge call: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto call = bridge::parse_call(c.message);
    ASSERT_FALSE(call) << c.message;
    EXPECT_TRUE(call.error().starts_with(c.error_start)) << c.message << " -> " << call.error();
  }
}

TEST(BridgeNames, AppCommandsAndThePageShellOperationsPass) {
  for (const char* name : {"api_get_meeting", "confidential_vault_status", "get_onboarding_status", "x1",
                           "plugin:window|is_focused", "plugin:store|get", "plugin:store|set", "plugin:os|platform"}) {
    EXPECT_EQ(bridge::refusal(name), std::nullopt) << name;
  }
}

// Matching is exact: a trailing space or a capital P turns a permitted name into a refused one.
// The store's get and set pass while its save does not, so permission goes by operation, not by
// plugin prefix.
TEST(BridgeNames, EverythingElseIsRefusedByName) {
  // Shell operations the page does not use, generic desktop access, and
  // names no command could have.
  for (const char* name : {"plugin:window|set_title", "plugin:store|save", "plugin:window|hide",
                           "plugin:fs|read_file", "plugin:process|exit", "plugin:event|emit", "plugin:tray|new",
                           "plugin:menu|new", "plugin:window|is_focused ", "", "a b", "drop;table", "Plugin:os|platform"}) {
    auto refused = bridge::refusal(name);
    ASSERT_TRUE(refused) << name;
    // The name is echoed unchanged, so the empty name gives "command `` not allowed".
    EXPECT_EQ(*refused, std::string("command `") + name + "` not allowed");
  }
}

// The first character tells the page how to read the rest: r is followed by the result as compact
// JSON with its key order kept (z before a), e by the bare error words without JSON quotes.
TEST(BridgeAnswer, ResultsKeepTheirTextAndErrorsTheirWords) {
  EXPECT_EQ(bridge::answer_text(CommandResult(ordered_json::parse(R"({"z":1,"a":[true,null]})"))),
            R"(r{"z":1,"a":[true,null]})");
  EXPECT_EQ(bridge::answer_text(CommandResult(nullptr)), "rnull");
  EXPECT_EQ(bridge::answer_text(CommandResult(std::unexpected(std::string("wrong-passphrase")))), "ewrong-passphrase");
}

// Runs scripts in a bare JavaScriptCore context standing in for the page.
class Page {
 public:
  Page() : context_(jsc_context_new()) {
    run("var window = globalThis; var received = [];"
        "window.__fennelstowDeliver = function (n, p) { received.push([n, p]); };");
  }
  ~Page() { g_object_unref(context_); }

  std::string run(const std::string& script) {
    // The caller owns both the returned value and its JSON text, so each is released here. A value
    // with no JSON form, such as undefined, yields a null text and becomes an empty string.
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    gchar* text = jsc_value_to_json(value, 0);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
  }
  bool threw() {
    // The context owns the exception, so after the clear the pointer is only compared with null
    // and never followed. Clearing also means a second call reports only what was thrown since.
    JSCException* exception = jsc_context_get_exception(context_);
    jsc_context_clear_exception(context_);
    return exception != nullptr;
  }

 private:
  JSCContext* context_;
};

TEST(BridgeDelivery, NameAndPayloadArriveIntactWhateverTheyHold) {
  Page page;
  // Pasted unescaped into a double-quoted script string, this name would end the string and run
  // its own assignment.
  const std::string hostile_name = "evil\");window.hacked=1;(\"";
  const std::string payload = R"({"text":"\");window.hacked=2;//\u2028</script>","n":18014398509481985,"list":[1,"\u00e9"]})";
  page.run(bridge::delivery_script("session-progress", payload));
  page.run(bridge::delivery_script(hostile_name, "null"));
  EXPECT_FALSE(page.threw());
  // typeof yields a string, which has a JSON form even when the property was never set.
  EXPECT_EQ(page.run("typeof window.hacked"), "\"undefined\"");
  EXPECT_EQ(page.run("received.length"), "2");
  EXPECT_EQ(page.run("received[0][0]"), "\"session-progress\"");
  // The payload carries U+2028 as an escape; the page holds the character itself, and serializing
  // writes it back unescaped.
  EXPECT_EQ(page.run("received[0][1].text"), "\"\\\");window.hacked=2;//\u2028</script>\"");
  EXPECT_EQ(page.run("received[0][1].list[1]"), "\"\u00e9\"");
  EXPECT_EQ(page.run("received[1][0]"), common::dump_compact(ordered_json(hostile_name)));
  EXPECT_EQ(page.run("received[1][1]"), "null");
}

TEST(BridgeDelivery, APageWithoutDeliveryFunctionDropsTheEvent) {
  Page page;
  page.run("delete window.__fennelstowDeliver;");
  page.run(bridge::delivery_script("recording-started", "{}"));
  EXPECT_FALSE(page.threw());
}

TEST(BridgeScripts, AreCompiledIn) {
  EXPECT_NE(bridge::page_script().find("__FENNELSTOW__"), std::string_view::npos);
  EXPECT_NE(bridge::relay_script().find(std::string("location.origin !== '") + std::string(kOrigin) + "'"),
            std::string_view::npos);
  EXPECT_NE(bridge::relay_script().find(std::string("handlers.") + std::string(bridge::kHandlerName)),
            std::string_view::npos);
}

TEST(AppScheme, UrisOfTheOriginAreOursAndNothingElse) {
  struct Case {
    const char* uri;
    bool ours;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"fennelstow://app/index.html", true, "/index.html"},
      {"fennelstow://app", true, ""},
      {"fennelstow://app/", true, "/"},
      {"fennelstow://app/meeting-details?id=abc#top", true, "/meeting-details"},
      {"fennelstow://app?x=1", true, ""},
      {"fennelstow://app/meeting%2Ddetails", true, "/meeting%2Ddetails"},
      {"fennelstow://application/index.html", false, ""},
      {"fennelstow://app.evil.example/", false, ""},
      {"fennelstow://app@evil.example/", false, ""},
      {"fennelstow://app:8080/", false, ""},
      {"fennelstow://APP/", false, ""},
      {"fennelstow:app/index.html", false, ""},
      {"https://app/index.html", false, ""},
      {"http://localhost:3118/", false, ""},
      {"about:blank", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
    EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
  }
  // A leading slash is added when absent and not doubled when present.
  EXPECT_EQ(app_uri("index.html"), "fennelstow://app/index.html");
  EXPECT_EQ(app_uri("/settings"), "fennelstow://app/settings");
}

}  // namespace
}  // namespace app_lib::shell::gtk
