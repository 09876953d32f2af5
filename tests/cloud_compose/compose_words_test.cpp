/*
 * Pins how shell text splits into words, how a compose service's entrypoint and command become one
 * word list, and how a flag's values are read out of such a list. The tables pair an input with
 * the expected words, or with nullopt where the input has no certain reading. Command cases go
 * through parse_compose first, so the YAML kind of a value (text, number, mapping, tag) takes part
 * in the result, while the other tests work on plain strings and lists.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "summary/nearai/evidence/compose_words.h"
#include "summary/nearai/evidence/compose_yaml.h"

namespace ev = app_lib::summary::nearai::evidence;
using Words = std::vector<std::string>;

namespace {

// The EXPECT makes a YAML failure visible: the nullopt returned for it would otherwise pass for
// the nullopt that command_words gives an unreadable command.
std::optional<Words> words_of(std::string_view definition_yaml) {
  const auto parsed = ev::parse_compose(definition_yaml, "Test");
  EXPECT_TRUE(parsed.has_value()) << definition_yaml;
  if (!parsed) return std::nullopt;
  return ev::command_words(*parsed);
}

}  // namespace

TEST(ShellWords, SplitsLikeAShell) {
  struct Case {
    std::string text;
    std::optional<Words> words;
  };
  // Quotes start a word even when empty, so x "" gives two words but x"" gives one. Outside quotes
  // a backslash and newline vanish together; inside double quotes both stay, unlike in a POSIX
  // shell. Unicode spaces such as U+00A0 separate words, the control character 0x1f does not.
  const std::vector<Case> cases{
      {"a  'b c' d\"\\\"e\" f\\ g", Words{"a", "b c", "d\"e", "f g"}},
      {"x \"\"", Words{"x", ""}},
      {"x\"\"", Words{"x"}},
      {"x\\\ny", Words{"xy"}},
      {"\\\n", Words{}},
      {"'abc", std::nullopt},
      {"abc\\", std::nullopt},
      {"\"abc\\", std::nullopt},
      {"\"a\\nb\"", Words{"a\\nb"}},
      {"\"a\\$b\\`c\\\\d\"", Words{"a$b`c\\d"}},
      {"\"a\\\nb\"", Words{"a\\\nb"}},
      {"'a\\b\nc'", Words{"a\\b\nc"}},
      {"\\'a", Words{"'a"}},
      {"a\u00a0b", Words{"a", "b"}},
      {"'a\u00a0b'", Words{"a\u00a0b"}},
      {"a\u3000b\u2028c", Words{"a", "b", "c"}},
      {"a\x1f" "b", Words{"a\x1f" "b"}},
      {"\\\u00e9x", Words{"\u00e9x"}},
      {"", Words{}},
      {" \t\n ", Words{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::shell_words(c.text), c.words) << c.text;
}

TEST(CommandWords, EntrypointAndCommandBecomeWords) {
  struct Case {
    std::string definition;
    std::optional<Words> words;
  };
  // When the entrypoint ends in a shell and a flag group with c, such as bash -lc, the command
  // text is split once more; after python3 or bash script.sh it stays one word. A flag splits at
  // its equals sign, so --x= yields --x and an empty word, while a=b is left alone. No command at
  // all gives an empty list, but a command key without a value is unreadable.
  const std::vector<Case> cases{
      {"entrypoint: [/bin/sh, -c]\ncommand: ['vllm serve org/m --revision abc']\n",
       Words{"/bin/sh", "-c", "vllm", "serve", "org/m", "--revision", "abc"}},
      {"entrypoint: [python3]\ncommand: ['vllm serve org/m --revision abc']\n",
       Words{"python3", "vllm serve org/m --revision abc"}},
      {"entrypoint: bash -lc\ncommand: ['a b']\n", Words{"bash", "-lc", "a", "b"}},
      {"entrypoint: [/usr/bin/busybox, sh, -ec]\ncommand: ['a b']\n", Words{"/usr/bin/busybox", "sh", "-ec", "a", "b"}},
      {"entrypoint: [bash, script.sh]\ncommand: ['a b']\n", Words{"bash", "script.sh", "a b"}},
      {"entrypoint: [/bin/shell, -c]\ncommand: ['a b']\n", Words{"/bin/shell", "-c", "a b"}},
      {"command: vllm serve --x= a=b -=v --served-model-name=x\n",
       Words{"vllm", "serve", "--x", "", "a=b", "-", "v", "--served-model-name", "x"}},
      {"command: [--model=org/m]\n", Words{"--model", "org/m"}},
      {"command: !!str vllm serve\n", Words{"vllm", "serve"}},
      {"command: [!!str vllm, !x serve]\n", Words{"vllm", "serve"}},
      {"image: x\n", Words{}},
      {"command: ${HF_TOKEN:+--token} ${A:+x}y\n", Words{"${HF_TOKEN:+--token}", "${A:+x}y"}},
      // Unreadable: values of other kinds, unsplittable text, variables.
      {"command:\n", std::nullopt},
      {"command: 8000\n", std::nullopt},
      {"command: {a: b}\n", std::nullopt},
      {"command: !cmd vllm serve\n", std::nullopt},
      {"command: [vllm, 8000]\n", std::nullopt},
      {"command: \"'unclosed\"\n", std::nullopt},
      {"entrypoint: [sh, -c]\ncommand: [\"'unclosed\"]\n", std::nullopt},
      {"command: ${REV:+--revision x}\n", std::nullopt},
      {"command: ${S:+--served-model-name x}\n", std::nullopt},
      {"command: $MODEL\n", std::nullopt},
      {"command: ${MODEL:-org/m}\n", std::nullopt},
      {"command: \"${MODEL\"\n", std::nullopt},
      {"command: \"a$\"\n", std::nullopt},
      {"command: [\"${A:+x} $B\"]\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.definition), c.words) << c.definition;
}

TEST(FlagValues, CollectsWordsUpToTheNextFlag) {
  const Words words{"--served-model-name", "a", "b", "--port", "8000", "--served_model_name", "c"};
  // Repeated flags add up instead of replacing each other: a and b end at --port, then c joins
  // through the underscore spelling.
  EXPECT_EQ(ev::flag_values(words, "--served-model-name"), (Words{"a", "b", "c"}));
  // Shortened flags count as the full one.
  EXPECT_EQ(ev::flag_values(Words{"--served", "x", "--served_model", "y"}, "--served-model-name"), (Words{"x", "y"}));
  EXPECT_EQ(ev::flag_values(Words{"--mo", "x"}, "--model-path"), Words{"x"});
  EXPECT_EQ(ev::flag_values(Words{"--model", "x"}, "--model-path"), Words{"x"});
  // One letter after the dashes is too short to match, though --mo was enough.
  EXPECT_EQ(ev::flag_values(Words{"--m", "x"}, "--model-path"), Words{});
  EXPECT_EQ(ev::flag_values(Words{"--model-path-extra", "x"}, "--model-path"), Words{});
  // An empty word is still a value, so it must not be dropped or taken for a missing one.
  EXPECT_EQ(ev::flag_values(Words{"--revision", "", "--x", "y"}, "--revision"), Words{""});
  EXPECT_EQ(ev::flag_values(Words{"x", "--revision"}, "--revision"), Words{});
}
