/*
 * Pins what parse_compose accepts and the tree it returns: size, alias and nesting limits, the
 * kinds given to scalars, custom tags, merge keys and repeated keys. Tests of refused input
 * compare the error text through error_of, and tests of accepted input walk the YamlValue tree
 * that read returns. The error text also tells which stage refused: the raw text bounds have a
 * message of their own, apart from the one for invalid YAML and the one for merge keys.
 */
#include <gtest/gtest.h>

#include <format>
#include <string>

#include "summary/nearai/evidence/compose_yaml.h"

namespace ev = app_lib::summary::nearai::evidence;
using Kind = ev::YamlValue::Kind;

namespace {

// parse_compose puts this label at the start of its messages, which is why the expected errors
// begin with it.
constexpr std::string_view kLabel = "The file";

// Success becomes the marker "(read)", so accepted and refused inputs can be compared in the same
// way.
std::string error_of(std::string_view text) {
  const auto parsed = ev::parse_compose(text, kLabel);
  return parsed ? std::string("(read)") : parsed.error();
}

// On failure an empty value is returned after the EXPECT has recorded the error, so a following
// find may yield null and end the test early.
ev::YamlValue read(std::string_view text) {
  auto parsed = ev::parse_compose(text, kLabel);
  EXPECT_TRUE(parsed.has_value()) << text << " -> " << (parsed ? "" : parsed.error());
  return parsed ? std::move(*parsed) : ev::YamlValue{};
}

// Grows the text with a YAML comment, which changes its size but not its content. For the 5 bytes
// of "a: 1\n" and a size of 524,288, the '#' makes 6, then 524,281 x's and a newline fill the
// rest. The text must be at least two bytes shorter than size, or the unsigned subtraction wraps
// around.
std::string padded(std::string text, std::size_t size) {
  text += "#";
  text.append(size - text.size() - 1, 'x');
  text += '\n';
  return text;
}

// The fixed size of 100,000 bytes makes each counted alias cost 100,000, so the totals can be read
// off the alias count.
std::string with_aliases(std::size_t aliases, std::string_view extra = "") {
  std::string text = "a: &x 1\nl:\n";
  for (std::size_t i = 0; i < aliases; ++i) text += "- *x\n";
  text += extra;
  return padded(text, 100'000);
}

}  // namespace

TEST(ComposeYaml, TheRawTextBoundsComeBeforeReading) {
  const std::string too_much = "The file would expand to far more than a compose file";
  const std::string largest = padded("a: 1\n", 524'288);
  ASSERT_EQ(largest.size(), 524'288u);
  EXPECT_EQ(error_of(largest), "(read)");
  // One byte past the largest size is enough, even though a trailing space changes nothing in the
  // content.
  EXPECT_EQ(error_of(largest + " "), too_much);

  // The cost is file size times alias marks, and the budget falls between these two products.
  EXPECT_EQ(error_of(with_aliases(83)), "(read)");                  // 8,300,000
  EXPECT_EQ(error_of(with_aliases(84)), too_much);                  // 8,400,000
  EXPECT_EQ(error_of(with_aliases(83, "# * ** *\n")), "(read)");    // a '*' before a space counts none
  EXPECT_EQ(error_of(with_aliases(82, "# **a\n")), "(read)");       // only the second '*' counts
  // Here **a and **b add one mark each, which brings 82 to 84.
  EXPECT_EQ(error_of(with_aliases(82, "# **a **b\n")), too_much);
  // Counted in quotes and comments as well: the text is not parsed for it.
  EXPECT_EQ(error_of(padded(std::string("a: \"") + std::string(84, '*') + "b\"\n", 100'000)), "(read)");
  // Each "*b" is a mark, 84 in all, whereas the unbroken run of 84 stars above counted once, for
  // its last star.
  std::string starred = "a: '";
  for (int i = 0; i < 84; ++i) starred += "*b";
  EXPECT_EQ(error_of(padded(starred + "'\n", 100'000)), too_much);
}

TEST(ComposeYaml, ExactlyOneWellFormedDocument) {
  // No document and two documents are refused just like broken syntax. The last two texts are not
  // UTF-8: 0xff cannot start a character, and 0xc3 lacks its second byte.
  for (const std::string_view text : {"", "# only a comment\n", "a: 1\n---\nb: 2\n", "a: [1, 2\n", "a: *nowhere\n",
                                      "\xff: 1\n", "a: \xc3\n"}) {
    EXPECT_EQ(error_of(text), "The file is not valid YAML") << text;
  }
  // The length is given because a string_view made from the bare literal would stop before the NUL
  // byte.
  EXPECT_EQ(error_of(std::string_view("a: 1\n\0", 6)), "The file is not valid YAML");
  EXPECT_EQ(read("---\na: 1\n").entries.size(), 1u);
}

TEST(ComposeYaml, ScalarsFollowTheCoreSchemaAndTagsOutsideItWrap) {
  // The spelling decides the kind: 8000 is a number, but quotes or !!str turn the same digits into
  // text. The keys yes and no are plain text in the core schema, so find can reach them by name.
  const auto doc = read(
      "plain: text\nnumber: 8000\nfloat: 1.5e3\nhex: 0x1F\nquoted: \"8000\"\nstr: !!str 8000\nnull1: ~\n"
      "null2: null\nempty:\nyes: true\nno: False\ncustom: !env value\ncustom_map: !reset {a: 1}\n");
  EXPECT_EQ(doc.find("plain")->kind, Kind::Text);
  EXPECT_EQ(doc.find("number")->kind, Kind::Number);
  EXPECT_EQ(doc.find("float")->kind, Kind::Number);
  EXPECT_EQ(doc.find("hex")->kind, Kind::Number);
  EXPECT_EQ(doc.find("quoted")->kind, Kind::Text);
  EXPECT_EQ(doc.find("str")->kind, Kind::Text);
  EXPECT_EQ(doc.find("str")->text, "8000");
  EXPECT_EQ(doc.find("null1")->kind, Kind::Null);
  EXPECT_EQ(doc.find("null2")->kind, Kind::Null);
  EXPECT_EQ(doc.find("empty")->kind, Kind::Null);
  EXPECT_EQ(doc.find("yes")->kind, Kind::Bool);
  EXPECT_TRUE(doc.find("yes")->boolean);
  EXPECT_FALSE(doc.find("no")->boolean);

  const auto& custom = *doc.find("custom");
  // A tag outside the schema becomes a wrapper whose text is the tag, so is_text and is_mapping
  // are false until untag reaches the value inside.
  ASSERT_EQ(custom.kind, Kind::Tagged);
  EXPECT_EQ(custom.text, "!env");
  EXPECT_FALSE(custom.is_text());
  EXPECT_EQ(ev::untag(custom).text, "value");
  EXPECT_FALSE(doc.find("custom_map")->is_mapping());
  EXPECT_TRUE(ev::untag(*doc.find("custom_map")).is_mapping());
}

TEST(ComposeYaml, AnchorsAreCopiesSoMergingOneDoesNotChangeAnother) {
  const auto doc = read(
      "base: &base\n  image: img\n  env: prod\n"
      "one:\n  <<: *base\n  env: one\n"
      "two:\n  <<: *base\n");
  EXPECT_EQ(doc.find("one")->find("env")->text, "one");
  EXPECT_EQ(doc.find("one")->find("image")->text, "img");
  // The env that one sets for itself must show neither here nor in base, which keeps its two
  // entries.
  EXPECT_EQ(doc.find("two")->find("env")->text, "prod");
  EXPECT_EQ(doc.find("base")->entries.size(), 2u);
}

TEST(ComposeYaml, MergeKeysResolveWithoutOverridingOwnKeys) {
  const auto doc = read(
      "base: &base {image: img, env: prod, port: 1}\n"
      "mid: &mid\n  <<: *base\n  env: test\n"
      "svc:\n  <<: *mid\n  name: s\n"
      "list:\n  <<: [{a: first, b: first}, {a: second, c: second}]\n  b: own\n");
  const auto& svc = *doc.find("svc");
  EXPECT_FALSE(ev::has_merge_key(doc));
  // Own keys stay in front and merged ones follow, although "<<" was written before name.
  EXPECT_EQ(svc.entries.front().key.text, "name");
  // svc merges mid, which itself merges base; the nearer value test wins over prod.
  EXPECT_EQ(svc.find("env")->text, "test");
  EXPECT_EQ(svc.find("image")->text, "img");
  EXPECT_EQ(svc.find("port")->text, "1");
  EXPECT_EQ(svc.find("<<"), nullptr);
  const auto& list = *doc.find("list");
  // In a list of mappings the earlier one wins, so a is first, while the list's own b beats both.
  EXPECT_EQ(list.find("a")->text, "first");
  EXPECT_EQ(list.find("b")->text, "own");
  EXPECT_EQ(list.find("c")->text, "second");

  // A chain of merges nested ten deep still resolves within the passes.
  std::string chain = "m0: &m0 {k0: 0}\n";
  // Each mapping merges the one before it and adds a key, so m10 holds k0 to k10.
  for (int i = 1; i <= 10; ++i) chain += std::format("m{}: &m{} {{<<: *m{}, k{}: {}}}\n", i, i, i - 1, i, i);
  chain += "x: {<<: *m10}\n";
  const auto chained = read(chain);
  EXPECT_EQ(chained.find("x")->entries.size(), 11u);
}

TEST(ComposeYaml, UnusableMergeValuesAreRefused) {
  // What can be merged is a mapping or a flat list of mappings; a scalar, a null, a tagged mapping
  // and a list within a list are not.
  for (const std::string_view text :
       {"a:\n  <<: 5\n", "a:\n  <<: [{x: 1}, 2]\n", "a:\n  <<: !t {x: 1}\n", "a:\n  <<:\n", "a:\n  <<: [[{x: 1}]]\n"}) {
    EXPECT_EQ(error_of(text), "The file has unusable merge keys") << text;
  }
}

TEST(ComposeYaml, MergeKeySearchLooksAtValuesNotKeys) {
  // A mapping used as a key keeps its "<<": nothing looks into keys.
  const auto doc = read("? {'<<': {a: 1}}\n: v\n");
  EXPECT_FALSE(ev::has_merge_key(doc));
  // Built by hand, because parse_compose resolves the merge keys held in values, so its result
  // cannot show a positive find.
  ev::YamlValue merge_inside;
  merge_inside.kind = Kind::Mapping;
  ev::YamlValue key;
  key.kind = Kind::Text;
  key.text = "<<";
  merge_inside.entries.push_back({key, ev::YamlValue{}});
  ev::YamlValue tagged;
  tagged.kind = Kind::Tagged;
  tagged.text = "!t";
  tagged.items.push_back(merge_inside);
  ev::YamlValue sequence;
  sequence.kind = Kind::Sequence;
  sequence.items.push_back(tagged);
  // The search has to pass through the sequence and the tag wrapper to meet the key.
  EXPECT_TRUE(ev::has_merge_key(sequence));
}

TEST(ComposeYaml, RepeatedKeysAreRefused) {
  // Keys are compared by content after reading: a equals "a", two equal sequences collide, and *k
  // stands for the text key.
  for (const std::string_view text : {"a: 1\na: 2\n", "a: 1\n\"a\": 2\n", "? [1, 2]\n: x\n? [1, 2]\n: y\n",
                                      "x: &k key\n*k : 1\nkey: 2\n", "s:\n  t: 1\n  u: 2\n  t: 3\n"}) {
    EXPECT_EQ(error_of(text), "The file is not valid YAML") << text;
  }
  // Keys of different kinds differ; a merged key does not repeat an own one.
  EXPECT_EQ(read("1: a\n\"1\": b\n").entries.size(), 2u);
  EXPECT_EQ(read("{<<: {a: 1}, a: 2}\n").find("a")->text, "2");
}

TEST(ComposeYaml, NestingIsBounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  EXPECT_EQ(error_of(nested(ev::kComposeMaxDepth)), "(read)");
  EXPECT_EQ(error_of(nested(ev::kComposeMaxDepth + 1)), "The file is not valid YAML");
  // Far beyond the limit the outcome must still be an ordinary error and not an exhausted stack.
  EXPECT_EQ(error_of(nested(5000)), "The file is not valid YAML");
  // Aliases add the depth of what they copy.
  std::string deep = "a: &a " + nested(60);
  deep += "b: " + std::string(45, '[') + "*a" + std::string(45, ']') + "\n";
  EXPECT_EQ(error_of(deep), "The file is not valid YAML");
  // An anchor cannot contain itself.
  EXPECT_EQ(error_of("a: &x [1, *x]\n"), "The file is not valid YAML");
}

TEST(ComposeYaml, NestedAliasBombIsRefused) {
  // Ten levels of ten aliases: a few hundred bytes, well inside the raw
  // alias budget, that would expand to 10^10 values.
  const auto levels = [](int count) {
    // Every level lists the one before it ten times: l0 holds 10 scalars, l1 expands to 100 and l2
    // to 1,000.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < count; ++level) {
      text += std::format("l{}: &l{} [", level, level);
      for (int i = 0; i < 10; ++i) text += std::format("{}*l{}", i == 0 ? "" : ",", level - 1);
      text += "]\n";
    }
    return text;
  };
  // Three levels are an ordinary file; ten are not.
  EXPECT_EQ(error_of(levels(3)), "(read)");
  std::string bomb = levels(10);
  ASSERT_LT(bomb.size(), 600u);
  // The 90 is the number of aliases, ten in each of nine levels. Staying within the raw budget
  // shows that the refusal below comes from the expansion itself.
  ASSERT_LE(bomb.size() * 90, ev::kComposeAliasBudget);
  EXPECT_EQ(error_of(bomb), "The file is not valid YAML");

  // The same with a long scalar: few values, but many bytes.
  const auto wide_levels = [](int count) {
    std::string text = "s: &s " + std::string(20'000, 'y') + "\n";
    // With 20,000 bytes in s, w1 expands to 200,000 bytes and w2 to 2,000,000; six levels end at
    // w5 with 2,000,000,000.
    for (int level = 1; level < count; ++level) {
      text += std::format("w{}: &w{} [", level, level);
      for (int i = 0; i < 10; ++i) {
        text += std::format("{}*{}", i == 0 ? "" : ",", level == 1 ? "s" : std::format("w{}", level - 1));
      }
      text += "]\n";
    }
    return text;
  };
  EXPECT_EQ(error_of(wide_levels(3)), "(read)");
  const std::string wide = wide_levels(6);
  // Five levels of ten aliases make the 50, so again the raw budget is not what refuses the text.
  ASSERT_LE(wide.size() * 50, ev::kComposeAliasBudget);
  EXPECT_EQ(error_of(wide), "The file is not valid YAML");
}
