/*
 * Pins the JSON texts the summary code exchanges and stores: the sidecar's request and response
 * lines, the chat request and response bodies, the custom server settings and the stored result
 * record. Writers are compared with exact text, so member order and number format count, and
 * readers run through tables of accepted and refused input. The sidecar request and the server
 * settings are also read back from what their writers produce. The record tests build on each
 * other's rules: source_for makes the description of the inputs, the record stores it beside the
 * English notes, and the reuse test compares it with a fresh one.
 */
#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"
#include "summary/chat_types.h"
#include "summary/custom_openai.h"
#include "summary/result_record.h"
#include "summary/summary_engine/sidecar.h"
#include "summary/templates/defaults.h"

namespace app_lib::summary {
namespace {

namespace sidecar = summary_engine::sidecar;

TEST(SidecarRequest, GoldenLineAndNulls) {
  sidecar::GenerateRequest request{.prompt = "p\n\"q\"",
                                   .max_tokens = 4096,
                                   .context_size = 32768,
                                   .model_path = "/d/models/summary/Qwen3.5-4B-Q4_K_M.gguf",
                                   .temperature = 0.5f,
                                   .top_k = 20,
                                   .top_p = 0.8f,
                                   .presence_penalty = 0.3f,
                                   .frequency_penalty = 0.0f,
                                   .repeat_penalty = 1.05f,
                                   .penalty_last_n = 256,
                                   .stop_tokens = std::vector<std::string>{"<|im_end|>"}};
  // Floats are written in their short form, 0.8 and not the longer decimal expansion of the float,
  // and a whole value keeps its fraction, as in 0.0.
  EXPECT_EQ(sidecar::write_request(request),
            R"({"type":"generate","prompt":"p\n\"q\"","max_tokens":4096,"context_size":32768,)"
            R"("model_path":"/d/models/summary/Qwen3.5-4B-Q4_K_M.gguf","temperature":0.5,"top_k":20,"top_p":0.8,)"
            R"("presence_penalty":0.3,"frequency_penalty":0.0,"repeat_penalty":1.05,"penalty_last_n":256,)"
            R"("stop_tokens":["<|im_end|>"]})");
  // Members left unset are written as null, not dropped. Infinity has no JSON form and also
  // becomes null, and the invalid byte 0xff in the path becomes the replacement character U+FFFD,
  // so the line remains valid UTF-8.
  sidecar::GenerateRequest bare;
  bare.prompt = "x";
  bare.temperature = std::numeric_limits<float>::infinity();
  bare.model_path = std::string("/d/\xff.gguf");
  EXPECT_EQ(sidecar::write_request(bare),
            "{\"type\":\"generate\",\"prompt\":\"x\",\"max_tokens\":null,\"context_size\":null,"
            "\"model_path\":\"/d/\xEF\xBF\xBD.gguf\",\"temperature\":null,\"top_k\":null,\"top_p\":null,"
            "\"presence_penalty\":null,\"frequency_penalty\":null,\"repeat_penalty\":null,\"penalty_last_n\":null,"
            "\"stop_tokens\":null}");
  // The sidecar reads back what the client writes, nulls included.
  auto back = sidecar::read_request(sidecar::write_request(request));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->prompt, request.prompt);
  // Exact equality holds because the short decimal form reads back to the same float.
  EXPECT_EQ(back->top_p, 0.8f);
  EXPECT_EQ(back->stop_tokens, request.stop_tokens);
  // A member that is null and one that is missing altogether are both accepted as unset.
  auto nulls = sidecar::read_request(R"({"type":"generate","prompt":"x","max_tokens":null,"stop_tokens":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->max_tokens);
  // The prompt is the exception and may not be null. Another type is refused, and so is a fraction
  // for an integer member, which is not rounded.
  EXPECT_FALSE(sidecar::read_request(R"({"type":"generate","prompt":null})"));
  EXPECT_FALSE(sidecar::read_request(R"({"type":"other","prompt":"x"})"));
  EXPECT_FALSE(sidecar::read_request(R"({"type":"generate","prompt":"x","top_k":1.5})"));
}

TEST(SidecarResponse, ReadingTable) {
  // The kind, text and error columns count only when ok is true; in the refused rows they are
  // fillers.
  struct Case {
    const char* line;
    bool ok;
    sidecar::Response::Kind kind;
    const char* text;
    std::optional<std::string> error;
  };
  using K = sidecar::Response::Kind;
  // Member order, unknown members and a trailing carriage return do not matter, and a null error
  // reads as none. A response may carry text and an error together and stays a response. Repeated
  // members, text after the object, wrong types and an array in place of the object are refused.
  const Case cases[] = {
      {R"({"type":"response","text":"hi"})", true, K::response, "hi", std::nullopt},
      {R"({"text":"hi","type":"response","error":null})", true, K::response, "hi", std::nullopt},
      {R"({"type":"response","text":"hi","error":"boom"})", true, K::response, "hi", "boom"},
      {R"({"type":"error","message":"m"})", true, K::error, "", std::nullopt},
      {R"({"type":"response","text":"","extra":[1,2]})", true, K::response, "", std::nullopt},
      {"{\"type\":\"response\",\"text\":\"a\"}\r", true, K::response, "a", std::nullopt},
      {R"({"type":"other","text":"a"})", false, K::response, "", std::nullopt},
      {R"({"type":"response"})", false, K::response, "", std::nullopt},
      {R"({"type":"response","text":"a","text":"b"})", false, K::response, "", std::nullopt},
      {R"({"type":"response","text":"a"} x)", false, K::response, "", std::nullopt},
      {R"({"type":"response","text":5})", false, K::response, "", std::nullopt},
      {R"({"type":"response","text":"a","error":3})", false, K::response, "", std::nullopt},
      {R"({"type":"error"})", false, K::response, "", std::nullopt},
      {R"(["response"])", false, K::response, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto response = sidecar::read_response(c.line);
    ASSERT_EQ(response.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(response->kind, c.kind);
    if (c.kind == K::response) {
      EXPECT_EQ(response->text, c.text);
      EXPECT_EQ(response->error, c.error);
    } else {
      // The table has a single accepted error row, so its message is compared directly.
      EXPECT_EQ(response->message, "m");
    }
  }
  // A text response names its error member even when there is none, and invalid bytes are replaced
  // just as in requests.
  EXPECT_EQ(sidecar::write_text_response("a\xff"), "{\"type\":\"response\",\"text\":\"a\xEF\xBF\xBD\",\"error\":null}");
  EXPECT_EQ(sidecar::write_error_response("m"), R"({"type":"error","message":"m"})");
}

TEST(ChatFormats, RequestBody) {
  // Unlike the sidecar request, a chat body leaves unset options out; max_tokens and the others
  // show up only once they are assigned below.
  auto request = llm_client::ChatRequest::from_prompts("m", "s", "u");
  EXPECT_EQ(request.encode(),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
  EXPECT_EQ(llm_client::ChatRequest::from_prompts("m", "s", "bad \xff").encode(),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},{\"role\":\"user\","
            "\"content\":\"bad \xEF\xBF\xBD\"}]}");
  request.max_tokens = 10;
  request.temperature = 0.8f;
  request.top_p = 1.0f;
  request.reasoning_effort = "low";
  EXPECT_EQ(request.encode(),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("max_tokens":10,"temperature":0.8,"top_p":1.0,"reasoning_effort":"low"})");
}

TEST(ChatFormats, ResponseTable) {
  using llm_client::ChatResponse;
  using llm_client::LlmCompletion;
  // Reading a body and taking a completion from it are two steps that can fail separately: an
  // empty choices list parses, but yields no completion.
  struct Case {
    const char* body;
    std::optional<LlmCompletion> completion;  // nothing: the completion fails
    bool parses = true;
  };
  // The flag of a completion tells whether there was visible reasoning. A blank reasoning_content
  // does not hide a filled reasoning member: " " and "r" together give true. Content is trimmed at
  // both ends, inner line breaks stay, null content counts as empty text, and only the first
  // choice is used.
  const Case cases[] = {
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null,"reasoning_content":"thought"}}]})", LlmCompletion{"", true}},
      {R"({"choices":[{"message":{"content":"\n\n  notes\nmore \n "}}]})", LlmCompletion{"notes\nmore", false}},
      {R"({"choices":[{"message":{"content":"a","reasoning":" \n "}}]})", LlmCompletion{"a", false}},
      {R"({"choices":[{"message":{"content":"a","reasoning_content":" ","reasoning":"r"}}]})", LlmCompletion{"a", true}},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       LlmCompletion{"first", false}},
      {R"({"id":"x","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"c"}}],"usage":{"total_tokens":3}})",
       LlmCompletion{"c", false}},
      {R"({"id":"x"})", std::nullopt, false},
      {R"({"choices":[{}]})", std::nullopt, false},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt, false},
      // Repeats among the members read are refused; repeats among skipped ones are not.
      {R"({"choices":[{"message":{"content":"a","reasoning":"r","reasoning":"s"}}]})", std::nullopt, false},
      {R"({"choices":[{"message":{"reasoning_content":"r","reasoning_content":"s"}}]})", std::nullopt, false},
      {R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})", std::nullopt, false},
      {R"({"choices":[],"choices":[{"message":{"content":"b"}}]})", std::nullopt, false},
      {R"({"id":"x","id":"y","object":"chat.completion","choices":[{"index":0,"index":1,)"
       R"("message":{"role":"assistant","role":"assistant","content":" c "}}],)"
       R"("usage":{"total_tokens":3,"total_tokens":4,"details":{"content":1,"content":2}}})",
       LlmCompletion{"c", false}},
      {R"({"choices":[{"message":{"content":"a","extra":{"message":1,"message":2,"content":3,"content":4}}}]})",
       LlmCompletion{"a", false}},
      {R"({"meta":{"choices":1,"choices":2},"choices":[{"message":{"content":"a"}}]})", LlmCompletion{"a", false}},
      {R"({"choices":[{"message":{"content":5}}]})", std::nullopt, false},
      {R"({"choices":[]} trailing)", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto parsed = ChatResponse::parse(c.body);
    ASSERT_EQ(parsed.has_value(), c.parses);
    // A body that did not parse has no value to take a completion from.
    if (!c.parses) continue;
    const auto completion = parsed->completion();
    if (c.completion) {
      ASSERT_TRUE(completion);
      EXPECT_EQ(*completion, *c.completion);
    } else {
      ASSERT_FALSE(completion);
      EXPECT_EQ(completion.error(), "No content in LLM response");
    }
  }
  // The message names the level at which the shape was wrong, from the whole body through the
  // choice to the message inside it.
  EXPECT_NE(ChatResponse::parse("[1]").error().find("struct ChatResponse"), std::string::npos);
  EXPECT_NE(ChatResponse::parse(R"({"choices":[1]})").error().find("struct Choice"), std::string::npos);
  EXPECT_NE(ChatResponse::parse(R"({"choices":[{"message":1}]})").error().find("struct MessageContent"),
            std::string::npos);
}

TEST(CustomServer, WriteAndRead) {
  // With all four optional settings empty, this object is also the expected result of several
  // reads below.
  CustomOpenAIConfig config{"http://localhost:8080/v1", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(config.to_json(),
            R"({"endpoint":"http://localhost:8080/v1","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})");
  EXPECT_EQ(CustomOpenAIConfig::from_json(config.to_json()).value(), config);
  // Optional members may be missing and the order is free; the result equals the one read from
  // explicit nulls.
  EXPECT_EQ(CustomOpenAIConfig::from_json(R"({"model":"m","endpoint":"http://localhost:8080/v1"})").value(), config);

  CustomOpenAIConfig full{"e", "k", "m", 512, 0.7f, 1.0f};
  EXPECT_EQ(full.to_json(),
            R"({"endpoint":"e","apiKey":"k","model":"m","maxTokens":512,"temperature":0.7,"topP":1.0})");
  EXPECT_EQ(CustomOpenAIConfig::from_json(full.to_json()).value(), full);
  // An array is read by position, in the order in which to_json writes the members, and the
  // integer 1 is accepted for a float.
  EXPECT_EQ(CustomOpenAIConfig::from_json(R"(["e","k","m",512,0.7,1])").value(), full);

  // Infinity is written as null, so after a round trip the temperature is unset and the object
  // equals the plain config.
  CustomOpenAIConfig infinite = config;
  infinite.temperature = std::numeric_limits<float>::infinity();
  EXPECT_EQ(CustomOpenAIConfig::from_json(infinite.to_json()).value(), config);

  // An unknown member is ignored on reading and therefore gone when the settings are written
  // again.
  EXPECT_EQ(CustomOpenAIConfig::from_json(R"({"endpoint":"e","extra":1,"model":"m"})").value().to_json(),
            R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})");
  EXPECT_EQ(CustomOpenAIConfig::from_json(R"({"endpoint":"e"})").error(), "missing field `model`");
  EXPECT_TRUE(CustomOpenAIConfig::from_json(R"({"endpoint":"e","model":"m","model":"n"})").error().starts_with(
      "duplicate field `model`"));
  // 2147483648 is one more than a signed 32-bit integer can hold; it is refused, not wrapped or
  // clamped.
  EXPECT_FALSE(CustomOpenAIConfig::from_json(R"({"endpoint":"e","model":"m","maxTokens":2147483648})"));
  EXPECT_FALSE(CustomOpenAIConfig::from_json(R"({"endpoint":"e","model":"m","maxTokens":1.5})"));
  EXPECT_FALSE(CustomOpenAIConfig::from_json(R"({"endpoint":1,"model":"m"})"));
  EXPECT_NE(CustomOpenAIConfig::from_json("\"x\"").error().find("struct CustomOpenAIConfig"), std::string::npos);
}

// Fixes every input except transcript, prompt and model, so that two sources differ only in what a
// test passes. The nullopt values are the optional endpoints and generation settings.
service::SummaryCacheSource source_for(std::string transcript = "t", std::string prompt = "",
                                       std::string model = "qwen3.5:2b") {
  return service::build_summary_cache_source(transcript, prompt, "rules", "fp", "builtin-ai", model, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, 32468);
}

TEST(ResultRecord, Fingerprints) {
  // The part before the colon matches 64-bit FNV-1a in hex, which for empty text is the
  // algorithm's starting value; the part after it is the length.
  EXPECT_EQ(service::text_fingerprint(""), "cbf29ce484222325:0");
  EXPECT_EQ(service::text_fingerprint("abc"), "e71fa2190541574b:3");
  const auto tpl = templates::default_template().value();
  // The fingerprint covers both renderings of the template, so a change to the section
  // instructions alone also alters it.
  EXPECT_EQ(service::template_cache_fingerprint(tpl),
            service::text_fingerprint(tpl.to_markdown_structure() + "\n---SECTION-INSTRUCTIONS---\n" +
                                      tpl.to_section_instructions()));
  const auto source = source_for("transcript", "custom");
  // Transcript, prompt and rules go in only as fingerprints, never as text. The template id is not
  // an argument of source_for; the builder supplies it.
  EXPECT_EQ(common::dump_compact(source.to_json()),
            R"({"transcript_fingerprint":")" + service::text_fingerprint("transcript") +
                R"(","custom_prompt_fingerprint":")" + service::text_fingerprint("custom") +
                R"(","privacy_rules_fingerprint":")" + service::text_fingerprint("rules") +
                R"(","template_id":"confidential_meeting","template_fingerprint":"fp","token_threshold":32468,)"
                R"("model_provider":"builtin-ai","model_name":"qwen3.5:2b","ollama_endpoint":null,)"
                R"("custom_openai_endpoint":null,"max_tokens":null,"temperature":null,"top_p":null})");
}

TEST(ResultRecord, BuildTitleRemovalTable) {
  // Rows without a body expect a failure; the default error is the one for notes that consist of
  // nothing but a title.
  struct Case {
    const char* notes;
    std::optional<std::string> body;  // nothing: the record fails
    std::string error = "Final summary contains no visible content after title removal";
  };
  // Only a first-level heading on the first visible line counts as the title, and it goes together
  // with the blank lines around it. "## Part" has the wrong level and "#Word" lacks the space, so
  // both stay. Reasoning is dealt with separately: notes that are all reasoning, or whose marker
  // is never closed, fail with their own messages.
  const Case cases[] = {
      {"# Title\n\n## Part\ntext", "## Part\ntext"},
      {"\n# Title\nline", "line"},
      {"# Title", std::nullopt},
      {"# Title\n   ", std::nullopt},
      {"## Part\ntext", "## Part\ntext"},
      {"#Word\ntext", "#Word\ntext"},
      {"<think>x</think>", std::nullopt, "Final summary returned no visible summary content after reasoning removal"},
      {"<think>x", std::nullopt, "Final summary contained an unterminated reasoning marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    // The English notes are valid in every row, so a failure can only come from the notes under
    // test.
    const auto record = service::build_summary_result_json(c.notes, "# English\nbody", source_for(), "de", false, false);
    if (!c.body) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.error);
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["markdown"], *c.body);
    // The cached English notes keep their title; only the displayed markdown loses it.
    EXPECT_EQ((*record)["english_cache"]["markdown"], "# English\nbody");
  }
  // The English notes are checked as well, and blank ones fail the record even when the displayed
  // notes are fine.
  const auto english_bad = service::build_summary_result_json("# T\nx", "  ", source_for(), std::nullopt, false, false);
  EXPECT_EQ(english_bad.error(), "English summary returned no visible summary content after reasoning removal");
}

TEST(ResultRecord, RecordShapeAndFlags) {
  // The arguments differ from the stored values on purpose: " DE " has to be trimmed and matched
  // without regard to case to become German, and reasoning_stripped must come out true although
  // false is passed, because this call removes a think block itself.
  const auto record = service::build_summary_result_json("<think>r</think># T\nbody", "# E\nx", source_for(), " DE ",
                                                         false, true);
  ASSERT_TRUE(record);
  const std::string text = common::dump_compact(*record);
  // Only both ends of the text are compared; the source in between is covered by the Fingerprints
  // test.
  EXPECT_TRUE(text.starts_with(R"({"markdown":"body","english_cache":{"markdown":"# E\nx","source":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"(},"output_language":"German"},"reasoning_stripped":true,"normalization_fallback":true})"))
      << text;
  // An unknown language code does not fail the record; it is stored as null.
  const auto unknown = service::build_summary_result_json("# T\nbody", "x", source_for(), "xx", false, false);
  EXPECT_TRUE((*unknown)["english_cache"]["output_language"].is_null());
  EXPECT_FALSE((*unknown)["reasoning_stripped"].get<bool>());
}

TEST(ResultRecord, ReuseMatrix) {
  // Returns the record as stored text, with the same notes each time, so that only language and
  // source vary.
  const auto stored_with = [](std::optional<std::string_view> language, const service::SummaryCacheSource& source) {
    return common::dump_compact(
        service::build_summary_result_json("# T\nbody", "# English notes\ntext", source, language, false, false).value());
  };
  const auto source = source_for();
  const std::string german = stored_with("de", source);
  const std::string plain = stored_with(std::nullopt, source);
  struct Case {
    std::string stored;
    std::optional<std::string_view> language;
    service::SummaryCacheSource expected;
    bool reused;
  };
  // Reuse needs a known target language that is neither English nor the one already stored, plus
  // an equal source. German notes asked for in French reuse the English text; asked for in German
  // again they do not. Changing the prompt from empty to a single blank is enough to break the
  // match, as is another transcript or model. Valid JSON without a cache gives nothing to reuse.
  const Case cases[] = {
      {german, "de", source, false},
      {german, "fr", source, true},
      {plain, "de", source, true},
      {plain, "en", source, false},
      {plain, std::nullopt, source, false},
      {plain, "en-US", source, false},
      {plain, "xx", source, false},
      {plain, "fr", source_for("t", " "), false},
      {plain, "fr", source_for("t2"), false},
      {plain, "fr", source_for("t", "", "qwen3.5:4b"), false},
      {"[1,2]", "fr", source, false},
      {R"({"summary_json":[],"markdown":"edited"})", "fr", source, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + std::string(c.language.value_or("none")));
    const auto result = service::extract_cached_english_markdown(c.stored, c.expected, c.language);
    // The result has two layers: the outer one fails only for text that cannot be read, the inner
    // one is empty when nothing may be reused.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), c.reused);
    if (c.reused) {
      EXPECT_EQ(**result, "# English notes\ntext");
    }
  }
  // Text that is not JSON is an error, in contrast to the "[1,2]" row above, which is merely
  // empty.
  EXPECT_FALSE(service::extract_cached_english_markdown("not json", source, "fr"));

  // A record written before the privacy rules were fingerprinted never matches.
  auto doc = common::parse_strict(plain).value();
  doc["english_cache"]["source"].erase("privacy_rules_fingerprint");
  EXPECT_FALSE(service::extract_cached_english_markdown(common::dump_compact(doc), source, "fr").value());
  // A missing fingerprint reads as an empty one, so the same record does match a source whose own
  // privacy fingerprint is empty.
  auto legacy = source;
  legacy.privacy_rules_fingerprint = "";
  EXPECT_TRUE(service::extract_cached_english_markdown(common::dump_compact(doc), legacy, "fr").value());

  // A repeated key inside the cache makes it unreadable: nothing reused.
  std::string duplicated = plain;
  // Replacing zero characters inserts the text. The search finds the markdown inside the cache
  // because the outer one has the value "body", so the cache ends up with two markdown members.
  duplicated.replace(duplicated.find(R"("markdown":"# English)"), 0, R"("markdown":"other",)");
  const auto dup = service::extract_cached_english_markdown(duplicated, source, "fr");
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->has_value());
}

}  // namespace
}  // namespace app_lib::summary
