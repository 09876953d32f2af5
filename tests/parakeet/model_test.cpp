// Parakeet inference: vocabulary, detokeniser, the greedy decoding rules and
// the real ONNX Runtime path on generated stand-in models.
#include "parakeet_engine/model.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "common/log_capture.h"
#include "parakeet_engine/model_files.h"
#include "parakeet_engine/onnx_weights.h"
#include "support.h"

namespace app_lib::parakeet_engine {
namespace {

using namespace parakeet_testing;
namespace log = common::log;

// UTF-8 for U+2581, the sign that starts a word in the vocabulary. Parsing turns it into a space,
// so the entry for id 3 below reads " x".
const std::string kMark = "\xe2\x96\x81";

// --- Vocabulary -------------------------------------------------------------------

TEST(ParakeetVocabulary, LinesAreParsedSkippedOrRefused) {
  // A carriage return, a plus sign before the id and words after it are tolerated. Lines with no
  // id, a negative one, a lone sign or a number too large to parse are skipped without failing the
  // rest.
  auto vocab = parse_vocabulary("a 0\r\nb 1\nabc\nabc x\nabc -1\nabc +\nabc 99999999999999999999999\nc +7 extra\n"
                                "<blk> 5\n" + kMark + "x 3  \n<blk> 4\n\n");
  ASSERT_TRUE(vocab) << vocab.error().detail;
  // The table reaches the highest id, 7, plus one. Ids 2 and 6, which no line names, are left as
  // empty strings.
  ASSERT_EQ(vocab->tokens.size(), 8u);
  EXPECT_EQ(vocab->tokens[0], "a");
  EXPECT_EQ(vocab->tokens[1], "b");
  EXPECT_EQ(vocab->tokens[2], "");
  EXPECT_EQ(vocab->tokens[3], " x");
  EXPECT_EQ(vocab->tokens[4], "<blk>");
  EXPECT_EQ(vocab->tokens[6], "");
  EXPECT_EQ(vocab->tokens[7], "c");
  EXPECT_EQ(vocab->blank_idx, 4);  // the later "<blk>" wins
}

TEST(ParakeetVocabulary, IdsNeedNotBeContiguous) {
  auto vocab = parse_vocabulary("x 0\ny 1\n<blk> 5\n");
  ASSERT_TRUE(vocab);
  // The blank's id 5 sets the size to six, so the gaps 2, 3 and 4 are valid ids that add no text.
  EXPECT_EQ(vocab->tokens.size(), 6u);
  const std::int32_t ids[] = {0, 2, 3, 4, 1};
  const std::size_t at[] = {0, 0, 0, 0, 0};
  EXPECT_EQ(detokenize(*vocab, ids, at).text, "xy");
}

TEST(ParakeetVocabulary, RefusalsAreIoErrors) {
  // 4294967296 can be parsed but is refused, unlike the longer number in the first test, which is
  // skipped. Since the table is sized by its highest id, accepting it would mean billions of
  // entries.
  const std::string cases[] = {
      "a 0\nb 1\n",                 // no blank
      "<blk> 0\nhuge 4294967296\n",  // an id far beyond any vocabulary
      "<blk> 0\nbad\xff 1\n",        // not UTF-8
  };
  for (const auto& content : cases) {
    auto vocab = parse_vocabulary(content);
    ASSERT_FALSE(vocab) << content;
    // The displayed text is the general one; the cause is kept in detail.
    EXPECT_EQ(vocab.error().display(), "I/O error");
  }
  EXPECT_EQ(parse_vocabulary("a 0\n").error().detail, "Missing <blk> token in vocabulary");
}

// --- Detokeniser and argmax ------------------------------------------------------------

TEST(ParakeetDetokenizer, SpacesFollowWordBoundaries) {
  // Id 4 is a full stop with a word mark before it and id 6 is a mark alone, so the cases can
  // check which spaces are removed.
  auto vocab = parse_vocabulary(kMark + "Hello 0\n, 1\n" + kMark + "world 2\n" + kMark + "Hi 3\n" + kMark +
                                ". 4\n<blk> 5\n" + kMark + " 6\n");
  ASSERT_TRUE(vocab);
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  // The pieces are joined and then tidied. Ids 3 and 4 give " Hi ." before the leading space and
  // the one ahead of the full stop go, leaving "Hi."
  const Case cases[] = {
      {{0, 1, 2}, "Hello, world"},
      {{3, 4}, "Hi."},
      {{}, ""},
      {{2, 6}, "world"},       // a trailing space goes
      {{-1, 0, 99, 2}, "Hello world"},  // ids outside the vocabulary are dropped
  };
  for (const auto& c : cases) {
    // There must be one frame index for each id; the values don't matter here because just the
    // text is compared.
    std::vector<std::size_t> frames(c.ids.size(), 0);
    EXPECT_EQ(detokenize(*vocab, c.ids, frames).text, c.text);
  }
  const std::int32_t ids[] = {0, 1, 2};
  const std::size_t at[] = {0, 1, 25};
  auto result = detokenize(*vocab, ids, at);
  // Single tokens keep their leading space, unlike the joined text. A timestamp is the frame index
  // times 0.08 s, so frame 25 falls at 2.0 s.
  EXPECT_EQ(result.tokens, (std::vector<std::string>{" Hello", ",", " world"}));
  EXPECT_EQ(result.timestamps, (std::vector<float>{0.0f, 0.08f, 25.0f * 0.08f}));
  EXPECT_FLOAT_EQ(result.timestamps[2], 2.0f);
}

// A value takes over unless it is strictly less than the current best. Comparisons with NaN are
// false, so NaN takes over and is then replaced by whatever follows: in {1, nan, 0.5} the winner
// is index 2, though 1 is larger. Empty input gives 0, the same answer as a win by the first
// element.
TEST(ParakeetArgmax, TiesGoLaterAndNanDisplaces) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::size_t best;
  };
  const Case cases[] = {
      {{}, 0},
      {{0, 0, 0, 5, 1, 1, 1, 5, 2}, 7},
      {{1, nan, 0.5f}, 2},
      {{nan, 5, 1}, 1},
      {{3, 1, nan}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax(c.values), c.best);
}

// --- Greedy decoding rules over a scripted step ---------------------------------------

constexpr std::size_t kV = 6;  // tokens 0..5, blank 5
constexpr std::int32_t kSB = 5;

// Each frame's values are the step's logits; the state counts advances.
struct Scripted {
  // The target passed to each call, in order; it begins with the blank, before any token exists.
  std::vector<std::int32_t> targets;
  std::vector<float> states_seen;
  // The returned function holds a pointer to this object, so the Scripted must outlive it. Because
  // the logits are a copy of the frame, a decoder that stays on a frame gets the same choice
  // again.
  StepFn step() {
    return [this](std::int32_t target, const DecoderState& state, std::span<const float> frame)
               -> std::expected<StepOutput, ParakeetError> {
      targets.push_back(target);
      states_seen.push_back(state.state1[0]);
      StepOutput out;
      out.logits.assign(frame.begin(), frame.end());
      // The step offers an advanced state every time, blank or not. Whether it is kept is up to
      // greedy_decode, which is what the recorded states reveal.
      out.state1 = {state.state1[0] + 1};
      out.shape1 = {1, 1, 1};
      out.state2 = state.state2;
      out.shape2 = state.shape2;
      return out;
    };
  }
};

// Each state is a single zero whose shape multiplies out to one element, which is all the counter
// in Scripted needs.
DecoderState zero_state() { return DecoderState{{0}, {1, 1, 1}, {0}, {1, 1, 1}}; }

// Builds one frame with a 1 at the token and, if a duration is given, another in the part after
// the kV token values. logits(0, 2) has 11 values, with ones at 0 and at 6 + 2 = 8. Without a
// duration the frame is just kV wide.
std::vector<float> logits(std::size_t token, std::optional<std::size_t> duration, std::size_t durations = 5) {
  std::vector<float> v(kV + (duration ? durations : 0), 0.0f);
  v[token] = 1.0f;
  if (duration) v[kV + *duration] = 1.0f;
  return v;
}

// Lays the frames end to end in one flat array, so they must all have the width that is passed to
// greedy_decode.
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParakeetGreedyDecode, DurationTable) {
  struct Case {
    const char* what;
    std::vector<float> frames;
    // Values per frame; length is the number of frames to decode. The field at holds the frame of
    // each token, and steps the expected number of step calls.
    std::size_t width;
    std::size_t length;
    std::vector<std::int32_t> tokens;
    std::vector<std::size_t> at;
    std::size_t steps;
  };
  const std::size_t w = kV + 5;
  // In the first case the blank at frame 0 jumps to frame 2, so token 0 at frame 1 is missed and
  // two steps suffice. In the third, token 0 jumps to frame 3, where a jump of 4 lands beyond the
  // end and stops the loop. A token with duration 0 stays on its frame until three have been
  // emitted, and a blank with duration 0 moves on one frame. Without those two rules the loop
  // would not end.
  const Case cases[] = {
      {"blank, duration 2 skips a frame", join({logits(kSB, 2), logits(0, 1), logits(1, 1)}), w, 3, {1}, {2}, 2},
      {"duration 1 each", join({logits(0, 1), logits(1, 1), logits(2, 1)}), w, 3, {0, 1, 2}, {0, 1, 2}, 3},
      {"duration 3 then 4 past the end", join({logits(0, 3), logits(kSB, 1), logits(kSB, 1), logits(1, 4)}), w, 4,
       {0, 1}, {0, 3}, 2},
      {"duration 0: three tokens then the frame advances", join({logits(0, 0), logits(kSB, 1)}), w, 2, {0, 0, 0},
       {0, 0, 0}, 4},
      {"blank with duration 0 advances", join({logits(kSB, 0), logits(2, 1)}), w, 2, {2}, {1}, 2},
      {"length 0 decodes nothing", join({logits(0, 1)}), w, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    Scripted script;
    auto decoded = greedy_decode(c.frames, c.width, c.length, kV, kSB, zero_state(), script.step());
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(decoded->tokens, c.tokens) << c.what;
    EXPECT_EQ(decoded->frames, c.at) << c.what;
    EXPECT_EQ(decoded->steps, c.steps) << c.what;
  }
}

TEST(ParakeetGreedyDecode, DurationIndexAboveFourAdvancesOneFrame) {
  // Seven duration values give indices 5 and 6, which are above the table. If index 6 were taken
  // as six frames, the second token would be jumped over.
  const std::size_t w = kV + 7;
  auto frames = join({logits(0, 6, 7), logits(1, 5, 7)});
  Scripted script;
  auto decoded = greedy_decode(frames, w, 2, kV, kSB, zero_state(), script.step());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tokens, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(decoded->frames, (std::vector<std::size_t>{0, 1}));
}

TEST(ParakeetGreedyDecode, WithoutDurationPartEachFrameGivesAtMostThreeTokens) {
  // With a width of exactly kV there is nothing to read a duration from. A token then stays on its
  // frame up to the limit of three, and the blank in the middle frame moves on at once.
  auto frames = join({logits(3, std::nullopt), logits(kSB, std::nullopt), logits(4, std::nullopt)});
  Scripted script;
  auto decoded = greedy_decode(frames, kV, 3, kV, kSB, zero_state(), script.step());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tokens, (std::vector<std::int32_t>{3, 3, 3, 4, 4, 4}));
  EXPECT_EQ(decoded->frames, (std::vector<std::size_t>{0, 0, 0, 2, 2, 2}));
}

TEST(ParakeetGreedyDecode, StateAndTargetAdvanceOnlyOnTokens) {
  auto frames = join({logits(kSB, 1), logits(0, 1), logits(kSB, 1), logits(1, 1)});
  Scripted script;
  auto decoded = greedy_decode(frames, kV + 5, 4, kV, kSB, zero_state(), script.step());
  ASSERT_TRUE(decoded);
  // The first blank leaves target and state as they were, so the second call sees the blank and 0
  // again. Token 0 comes out of that call, so the third sees target 0 and state 1, and the blank
  // it yields leaves both unchanged for the fourth.
  EXPECT_EQ(script.targets, (std::vector<std::int32_t>{kSB, kSB, 0, 0}));
  EXPECT_EQ(script.states_seen, (std::vector<float>{0, 0, 1, 1}));
}

TEST(ParakeetGreedyDecode, LengthBeyondTheFramesIsRefused) {
  // One frame of 11 values is offered with a length of 2. The refusal comes before the first step,
  // as the empty target list shows, so nothing is read past the data.
  auto frames = join({logits(0, 1)});
  Scripted script;
  auto decoded = greedy_decode(frames, kV + 5, 2, kV, kSB, zero_state(), script.step());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, ParakeetError::Kind::shape);
  EXPECT_TRUE(script.targets.empty());
}

// --- ONNX Runtime on stand-in models ------------------------------------------------------

class ParakeetStandin : public ::testing::Test {
 protected:
  // The models are generated once and shared by the tests of this suite. A test that changes files
  // must therefore work on a copy, or the tests after it would see the change.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    make_standin(dir_->path() / "both", "--files both");
    make_standin(dir_->path() / "plain", "--files plain");
    for (const char* variant : {"renamed_output", "missing_state", "symbolic_state", "long_length"}) {
      make_standin(dir_->path() / variant, std::format("--files plain --variant {}", variant));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path model(const char* name) { return dir_->path() / name; }

  // ASSERT macros can't be used in a function that returns a value, so a failed load is recorded
  // here and null is returned; callers have to check the pointer before using it.
  static std::unique_ptr<ParakeetModel> load(const char* name, bool quantized) {
    // The qualification is needed because the local variable model already hides the static
    // function of that name.
    auto model = ParakeetModel::create(ParakeetStandin::model(name), quantized);
    if (!model) ADD_FAILURE() << model.error().display() << ": " << model.error().detail;
    return model ? std::move(*model) : nullptr;
  }

  // A pointer, so that the folder is made and removed by the suite's set-up and tear-down and not
  // during static initialisation.
  static TempDir* dir_;
};
TempDir* ParakeetStandin::dir_ = nullptr;

TEST_F(ParakeetStandin, SpelledFramesBecomeTextWithTimestamps) {
  auto model = load("plain", false);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->vocab_size(), kVocab);
  EXPECT_EQ(model->blank_idx(), kBlank);
  auto samples = frames({frame(kHello, 1), frame(kComma, 1), frame(kWorld, 1), frame(kBlank, 1)});
  auto result = model->transcribe_samples(samples);
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->text, "Hello, world");
  EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.08f, 2 * 0.08f}));

  // 0, 1 and 25: the last token 2.0 s in.
  std::vector<float> long_audio = frames({frame(kA, 1), frame(kB, 1)});
  // Adds 23 blanks for frames 2 to 24, each moving on by one, which puts the last token at frame
  // 25 and 25 * 0.08 = 2.0 s.
  for (int i = 2; i < 25; ++i) {
    auto blank = frame(kBlank, 1);
    long_audio.insert(long_audio.end(), blank.begin(), blank.end());
  }
  auto last = frame(kC, 1);
  long_audio.insert(long_audio.end(), last.begin(), last.end());
  result = model->transcribe_samples(long_audio);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "a b c");
  ASSERT_EQ(result->timestamps.size(), 3u);
  EXPECT_FLOAT_EQ(result->timestamps[2], 2.0f);

  result = model->transcribe_samples(frames({frame(kHi, 1), frame(kDot, 1)}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Hi.");
}

TEST_F(ParakeetStandin, DecoderStateAdvancesOnlyWithEmittedTokens) {
  auto model = load("plain", false);
  ASSERT_TRUE(model);
  // The probe's logit is 0.5 + state1[0,0,0], which counts emitted tokens.
  auto probing = [] {
    auto f = frame(kBlank, 1);
    f[kProbe] = 0.5f;
    return f;
  };
  // With no token emitted the first probe scores 0.5 and loses to the blank. After "a" the state
  // is 1, so the second scores 1.5 and wins. Had the opening blank advanced the state, "probe"
  // would come out before "a" as well.
  auto result = model->transcribe_samples(frames({frame(kBlank, 1), probing(), frame(kA, 1), probing()}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "a probe");
}

TEST_F(ParakeetStandin, ShortAudioDecodesToNothing) {
  auto model = load("plain", false);
  ASSERT_TRUE(model);
  // The message is logged at debug level, so the sink has to ask for that level and exist before
  // the call.
  log::CaptureSink capture(log::Level::debug);
  // No samples at all is a success with empty text, not an error.
  auto result = model->transcribe_samples(std::vector<float>{});
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(result->tokens.empty());
  EXPECT_TRUE(capture.contains(log::Level::debug, kModelTarget,
                               "Parakeet decoded zero tokens (all blank) for audio with 0 encoding timesteps - audio "
                               "may be too short or low energy"));
}

TEST_F(ParakeetStandin, QuantisedFilesArePreferredWhenAskedFor) {
  // The int8 stand-in lifts "Hi" far above everything else.
  const auto samples = frames({frame(kBlank, 1)});
  struct Case {
    const char* dir;
    bool quantized;
    std::string text;
    int fallbacks;
  };
  // A lone blank frame gives text just when the int8 decoder is in use, so "Hi" shows which files
  // were loaded. The "plain" folder has no int8 files: asking for them logs the fallback twice and
  // loads the regular ones.
  const Case cases[] = {{"both", true, "Hi", 0}, {"both", false, "", 0}, {"plain", true, "", 2}};
  for (const auto& c : cases) {
    // Set up before the load, and anew for each case so that fallback messages don't add up across
    // cases.
    log::CaptureSink capture;
    auto model = load(c.dir, c.quantized);
    ASSERT_TRUE(model);
    int fallbacks = 0;
    for (const auto& message : capture.messages(kModelTarget)) {
      if (message.starts_with("Quantized model not found, loading regular Parakeet model from ")) ++fallbacks;
    }
    EXPECT_EQ(fallbacks, c.fallbacks) << c.dir << c.quantized;
    EXPECT_TRUE(capture.contains(log::Level::info, kModelTarget, "Loading Parakeet model from nemo128.onnx..."));
    auto result = model->transcribe_samples(samples);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, c.text) << c.dir << c.quantized;
  }
}

TEST_F(ParakeetStandin, BrokenModelsGiveTheirErrorTexts) {
  struct Case {
    const char* dir;
    std::string text;
  };
  // These models load without complaint, and the fault in their names or shapes shows up when the
  // first audio is run. That is why the loop insists on a successful load before expecting an
  // error.
  const Case cases[] = {
      {"renamed_output", "Model output not found: outputs"},
      {"missing_state", "Model input not found: input_states_1"},
      {"symbolic_state", "Failed to get tensor shape for input: input_states_1"},
      {"long_length", "Array shape error"},
  };
  for (const auto& c : cases) {
    auto model = load(c.dir, false);
    ASSERT_TRUE(model) << c.dir;
    auto result = model->transcribe_samples(frames({frame(kA, 1)}));
    ASSERT_FALSE(result) << c.dir;
    EXPECT_EQ(result.error().display(), c.text) << c.dir;
  }
}

TEST_F(ParakeetStandin, MissingFilesFailTheLoad) {
  TempDir dir;
  // Copying a directory without options creates the target and copies the files directly inside
  // it, which is enough for a flat model folder.
  fs::copy(model("plain"), dir.path() / "no_vocab");
  fs::remove(dir.path() / "no_vocab" / "vocab.txt");
  auto created = ParakeetModel::create(dir.path() / "no_vocab", false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "The model file vocab.txt is damaged or incomplete: it cannot be opened (No such file or directory). "
            "Delete the model and download it again.");

  fs::copy(model("plain"), dir.path() / "no_blank");
  // The vocabulary itself would report just "I/O error"; the load uses the detail behind it and
  // names the file to delete.
  write_file(dir.path() / "no_blank" / "vocab.txt", "a 0\n");
  created = ParakeetModel::create(dir.path() / "no_blank", false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "The model file vocab.txt is damaged or incomplete: Missing <blk> token in vocabulary. Delete the model "
            "and download it again.");

  fs::copy(model("plain"), dir.path() / "no_encoder");
  fs::remove(dir.path() / "no_encoder" / "encoder-model.onnx");
  // Quantised files are asked for but absent, so the load falls back and the error names the
  // regular encoder file.
  created = ParakeetModel::create(dir.path() / "no_encoder", true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "The model file encoder-model.onnx is damaged or incomplete: it cannot be opened (No such file or "
            "directory). Delete the model and download it again.");

  // A FIFO in a model file's place is refused without blocking the load.
  fs::copy(model("plain"), dir.path() / "fifo");
  // mkfifo fails on a name that exists, so the real file goes first. Opening a FIFO for reading
  // normally waits for a writer, and with none here a plain open would hang the test.
  fs::remove(dir.path() / "fifo" / "nemo128.onnx");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "nemo128.onnx").c_str(), 0600), 0);
  created = ParakeetModel::create(dir.path() / "fifo", false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "The model file nemo128.onnx is damaged or incomplete: it cannot be opened (not a regular file). Delete "
            "the model and download it again.");
}

// --- Weights kept in the model file --------------------------------------------------

std::string varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    out += static_cast<char>(value ? byte | 0x80 : byte);
  } while (value);
  return out;
}
// A length-delimited protobuf field.
std::string field(int number, const std::string& body) { return varint((number << 3) | 2) + varint(body.size()) + body; }
// A file that can't be opened yields an empty string rather than an error.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The span only views the string, which has to stay alive during the check. This reaches the
// overload for memory; the one taking a path is called directly.
std::expected<void, std::string> check(const std::string& bytes) {
  return check_embedded_weights(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

TEST_F(ParakeetStandin, TensorsWhoseDataLiesInAnotherFileAreFound) {
  // TensorProto: name (8), data_location (14) EXTERNAL, external_data (13).
  const std::string name = field(8, "w");
  // Here the tensor merely says that its data is external, while listed merely has the entries
  // naming a place. Either sign must be enough for a refusal.
  const std::string located = name + varint(14 << 3) + varint(1);
  const std::string listed = name + field(13, field(1, "location") + field(2, "/etc/passwd"));
  const std::string raw = name + field(9, std::string(8, '\0'));
  auto graph_with = [](const std::string& tensor) { return field(5, tensor); };
  // Field 1 is the format version, written as a number, and field 7 is the graph.
  auto model_of = [](const std::string& graph) { return varint(1 << 3) + varint(8) + field(7, graph); };
  // A subgraph: graph.node (1).attribute (5).g (6), the same for a constant's t (5).
  auto in_subgraph = [&](const std::string& graph) { return field(1, field(5, field(6, graph))); };
  // Nesting deeper than anyone writes: graph in node in graph ...
  std::string deep = graph_with(raw);
  // Each round wraps the graph in three more messages, 300 levels in all. The tensor at the bottom
  // is harmless, so the refusal is due to the depth alone.
  for (int i = 0; i < 100; ++i) deep = in_subgraph(deep);
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The uncut model has 19 bytes. Its graph field claims 15 from byte 4 on, so a cut at 12 leaves
  // 8 and the length runs past the end. The key byte 02 means field 0 with wire type 2; its string
  // is given a length because a zero byte would otherwise end it. Eleven ff bytes contain no final
  // byte within the ten a number may take. Empty input passes here because framing is all that is
  // checked; the whole-model check refuses it for want of a graph.
  const std::vector<Case> cases = {
      {"embedded weights", model_of(graph_with(raw)), ""},
      {"data_location external", model_of(graph_with(located)), "a tensor whose data lies in another file at byte"},
      {"external_data entries", model_of(graph_with(listed)), "a tensor whose data lies in another file at byte"},
      {"in a subgraph", model_of(in_subgraph(graph_with(listed))), "a tensor whose data lies in another file"},
      {"a constant node's tensor", model_of(field(1, field(5, field(5, located)))), "a tensor whose data lies in another file"},
      {"a sparse initializer's values", model_of(field(15, field(1, located))), "a tensor whose data lies in another file"},
      {"a function's constant", field(25, field(7, field(5, field(5, located)))), "a tensor whose data lies in another file"},
      {"training graphs", field(20, field(2, graph_with(listed))), "a tensor whose data lies in another file"},
      // The same field numbers elsewhere are not tensors.
      {"field 13 of a model", model_of(field(13, "x")), ""},
      {"too deep", model_of(deep), "messages nested too deep"},
      {"length past the end", model_of(graph_with(raw)).substr(0, 12), "a field past the end of its message"},
      {"a group", model_of(graph_with(raw)) + varint((3 << 3) | 3), "wire type 3"},
      {"field 0", std::string("\x02\x00", 2), "a field numbered 0"},
      {"an endless number", std::string(11, '\xff'), "a number longer than ten bytes"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = check(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      // Compared by prefix, since most of the expected texts stop before the byte position.
      EXPECT_TRUE(result.error().starts_with("not a self-contained ONNX model: " + c.error)) << result.error();
    }
  }

  // The generated graphs pass, from memory and from their files; a tensor
  // cut short is framing-wise whole, and the whole-model check (what a load
  // and discovery run) finds it.
  TempDir dir;
  // A copy, because the loop damages each file in place, twice.
  fs::copy(model("plain"), dir.path() / "m");
  for (const char* file : {"encoder-model.onnx", "decoder_joint-model.onnx", "nemo128.onnx"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(check(bytes_of(dir.path() / "m" / file)));
    EXPECT_TRUE(check_embedded_weights(dir.path() / "m" / file));
    EXPECT_TRUE(check_onnx_model(dir.path() / "m" / file));
    // The order matters: the intact file passes both checks, the cut one fails just the size
    // check, and once a weight is moved out both refuse it.
    cut_tensor(dir.path() / "m", file);
    EXPECT_TRUE(check_embedded_weights(dir.path() / "m" / file));
    const auto cut = check_onnx_model(dir.path() / "m" / file);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("a damaged ONNX model: a weight at byte ")) << cut.error();
    externalize_tensor(dir.path() / "m", file, dir.path() / "weights.bin");
    EXPECT_FALSE(check_embedded_weights(dir.path() / "m" / file));
    EXPECT_FALSE(check_onnx_model(dir.path() / "m" / file));
  }
  // A folder and a missing path are told apart: the first exists but is no regular file, the
  // second can't be opened.
  EXPECT_EQ(check_embedded_weights(dir.path() / "m").error(), "not a regular file");
  EXPECT_TRUE(check_embedded_weights(dir.path() / "none").error().starts_with("the file cannot be opened: "));
}

// A model file replaced between its check and the session built from it
// (a second instance, a download finishing): the session is built from the
// bytes that were checked, so the model behaves as the checked one (the
// int8 decoder lifts "Hi"; the plain one renamed over it would not) and a
// weight the new file places outside the folder is never read.
TEST_F(ParakeetStandin, AFileSwappedAfterItsCheckIsNotWhatLoads) {
  // The decoder is the file to swap because its int8 and plain versions give different text for
  // the same blank frame.
  const std::string target = "decoder_joint-model.int8.onnx";
  struct Case {
    std::string what;
    // Gets the checked file's path and a scratch folder. The scratch folder also holds the model
    // folder, so both are on one file system, as rename requires.
    std::function<void(const fs::path& file, const fs::path& scratch)> swap;
  };
  const std::vector<Case> cases = {
      {"another working graph renamed over it",
       [](const fs::path& file, const fs::path& scratch) {
         // Prepared elsewhere and then renamed, so the path switches to a new file in one step.
         // Copying straight over it would change the contents of the file the loader may already
         // have open.
         fs::copy_file(file.parent_path() / "decoder_joint-model.onnx", scratch / "other");
         fs::rename(scratch / "other", file);
       }},
      {"a graph reading a weight outside the folder renamed over it",
       [](const fs::path& file, const fs::path& scratch) {
         fs::create_directories(scratch / "copy");
         // Keeps the file name because externalize_tensor finds its file by folder and name.
         fs::copy_file(file, scratch / "copy" / file.filename());
         externalize_tensor(scratch / "copy", file.filename().string(), scratch / "outside.bin");
         // Zeros there: read, they would change what the model says.
         sparse_file(scratch / "outside.bin", fs::file_size(scratch / "outside.bin"));
         fs::rename(scratch / "copy" / file.filename(), file);
       }},
      {"noise renamed over it",
       [](const fs::path& file, const fs::path& scratch) {
         // The noise has the same size as the file it replaces, so a comparison of sizes would not
         // notice the swap.
         write_file(scratch / "noise", std::string(fs::file_size(file), 'x'));
         fs::rename(scratch / "noise", file);
       }},
      {"the file removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::copy(model("both"), dir.path() / "m");
    int swaps = 0;
    // The hook is shared state and refers to locals of this iteration, so it must be cleared
    // before they go out of scope.
    set_after_check_hook([&](const fs::path& file) {
      // The count goes up only when the target's name matches, and the swap happens the first
      // time. The later check for exactly 1 thus shows that the file was checked, and that it was
      // checked once.
      if (file.filename() != target || swaps++ > 0) return;
      c.swap(file, dir.path());
    });
    auto created = ParakeetModel::create(dir.path() / "m", true);
    set_after_check_hook({});
    EXPECT_EQ(swaps, 1);
    ASSERT_TRUE(created) << created.error().display();
    auto result = (*created)->transcribe_samples(frames({frame(kBlank, 1)}));
    ASSERT_TRUE(result) << result.error().display();
    // Any use of the path after the check would show: the other graph stays silent on a blank, and
    // noise or a removed file would fail the load.
    EXPECT_EQ(result->text, "Hi");
  }
}

// What a load and discovery check beyond the framing: a graph, and every
// tensor's raw data as long as its dims and element type call for.
TEST_F(ParakeetStandin, WholeModelCheckSizesEveryWeight) {
  // Writes each dim as its own number field. The packed variant below puts them all in one field,
  // the other form protobuf allows for repeated numbers, and the check has to read both.
  auto tensor = [](std::initializer_list<std::uint64_t> dims, int type, std::size_t raw) {
    std::string t;
    for (auto d : dims) t += varint(1 << 3) + varint(d);
    return t + varint(2 << 3) + varint(static_cast<std::uint64_t>(type)) + field(8, "w") + field(9, std::string(raw, '\0'));
  };
  auto packed = [](std::initializer_list<std::uint64_t> dims, int type, std::size_t raw) {
    std::string list;
    for (auto d : dims) list += varint(d);
    return field(1, list) + varint(2 << 3) + varint(static_cast<std::uint64_t>(type)) + field(9, std::string(raw, '\0'));
  };
  auto model_of = [](const std::string& tensor) { return varint(1 << 3) + varint(8) + field(7, field(5, tensor)); };
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // Expected bytes are the product of the dims times the element size: types 1, 3, 7 and 10 are
  // float, int8, int64 and float16, with 4, 1, 8 and 2 bytes. So float [2, 3] needs 6 * 4 = 24,
  // and 23 or 25 is refused. No dims means one element, and a zero dim means no bytes. Two dims of
  // 2^40 multiply to 2^80, which 64 bits can't hold, and ~0 reads as -1; both must be refused, not
  // wrapped round. Strings have no fixed size and are passed over.
  const std::vector<Case> cases = {
      {"float [2, 3] of 24 bytes", model_of(tensor({2, 3}, 1, 24)), ""},
      {"a scalar int64", model_of(tensor({}, 7, 8)), ""},
      {"packed dims", model_of(packed({4, 2}, 3, 8)), ""},
      {"float16 [5]", model_of(tensor({5}, 10, 10)), ""},
      {"no raw data: not sized", model_of(varint(1 << 3) + varint(1000) + varint(2 << 3) + varint(1) + field(8, "w")), ""},
      {"a string tensor: not sized", model_of(tensor({3}, 8, 1)), ""},
      {"a zero dim and no bytes", model_of(tensor({0, 7}, 1, 0)), ""},
      {"one byte short", model_of(tensor({2, 3}, 1, 23)), "a damaged ONNX model: a weight at byte"},
      {"one byte long", model_of(tensor({2, 3}, 1, 25)), "a damaged ONNX model: a weight at byte"},
      {"packed dims short", model_of(packed({4, 2}, 3, 7)), "a damaged ONNX model: a weight at byte"},
      {"dims that overflow", model_of(tensor({1ull << 40, 1ull << 40}, 1, 4)), "a damaged ONNX model: a weight at byte"},
      {"a negative dim", model_of(tensor({~0ull}, 1, 4)), "a damaged ONNX model: a weight at byte"},
      {"no graph", varint(1 << 3) + varint(8), "not an ONNX model: it holds no graph"},
      {"empty", "", "not an ONNX model: it holds no graph"},
      {"external data still refused", model_of(field(8, "w") + varint(14 << 3) + varint(1)),
       "not a self-contained ONNX model: a tensor whose data lies in another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The error from c.bytes is compared by its start, which for a wrongly sized weight leaves out
    // the byte position.
    const auto result =
        check_onnx_model(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
}

}  // namespace
}  // namespace app_lib::parakeet_engine
