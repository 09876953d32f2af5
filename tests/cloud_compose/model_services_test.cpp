/*
 * Pins how the services that serve a given model are found in a compose file, and when such a
 * service makes the whole file fail. find_model_services takes the file text, a selection of
 * services and a model name; it returns the matches together with the name of a service it could
 * not judge, or an error. A match needs an image fixed by digest and a location that names a fixed
 * model. The last two tests cover the helpers that decide whether an image or a revision is
 * pinned.
 */
#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

#include "summary/nearai/evidence/model_services.h"

namespace ev = app_lib::summary::nearai::evidence;

namespace {

const std::string kDigest(64, 'a');
const std::string kImage = "registry/vllm@sha256:" + kDigest;
// The two lengths accepted for a pinned revision, in different letters so a result shows which one
// was taken.
const std::string kRev40(40, 'c');
const std::string kRev64(64, 'd');

// The flag decides how the names are read: with true they are left out and the rest is taken, with
// false only they are taken. No names with true therefore means every service, and no names with
// false means none.
const ev::ServiceSelection kEvery{{}, true};

// The service ends at the indentation of its own keys, so a case can append a line such as "
// build: ." and have it land in this service. Both values stand in double quotes, so a quote or
// backslash in them would need YAML escaping.
std::string service(std::string_view name, std::string_view command, std::string_view image = "") {
  return std::format("  {}:\n    image: \"{}\"\n    command: \"{}\"\n", name, image.empty() ? kImage : image, command);
}

std::string compose(std::string services) { return "services:\n" + services; }

}  // namespace

TEST(ModelServices, ServicesMustBeAMapping) {
  // Besides a list and a missing key, a document that is itself no mapping is refused, and so is
  // one with a tag around the whole of it.
  for (const std::string_view text : {"services: [a, b]\n", "other: 1\n", "[1]\n", "!x {services: {}}\n"}) {
    const auto result = ev::find_model_services(text, kEvery, "m");
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), "A deployed compose file lists no services");
  }
  // An empty mapping is a valid answer with no matches, unlike a missing one.
  const auto empty = ev::find_model_services("services: {}\n", kEvery, "m");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->found.empty());
  EXPECT_FALSE(empty->unreadable);
  // The services mapping itself may carry a tag.
  EXPECT_EQ(ev::find_model_services("services: !x {s: {command: --model org/m, image: '" + kImage + "'}}\n", kEvery,
                                    "org/m")
                ->found.size(),
            1u);
  EXPECT_EQ(ev::find_model_services("services: [\n", kEvery, "m").error(), "A deployed compose file is not valid YAML");
  // An anchor that contains itself is reported as invalid YAML, the same as the unclosed bracket
  // above.
  EXPECT_EQ(ev::find_model_services("x: &a [*a]\n", kEvery, "m").error(), "A deployed compose file is not valid YAML");
}

// Names given with --served-model-name are what the model is compared with, so org/m is no match
// once m1 and m2 are served in its place. Without them the location itself is compared. It comes
// from a model flag or from a bare word, but a word that follows a flag is not taken, since it may
// be that flag's value: in "serve --port 8000 org/m" nothing is found.
TEST(ModelServices, FindsServingServicesInFileOrder) {
  struct Case {
    std::string name;
    std::string compose;
    ev::ServiceSelection selection;
    std::string model;
    std::vector<ev::ModelService> found;
    // Names a service whose command may concern the model but cannot be read. It is reported
    // beside the matches and is not an error.
    std::optional<std::string> unreadable;
  };
  // b stands before a, so sorting by name would show up as a wrong order.
  const std::string two = compose(service("b", "vllm serve org/m") + service("a", "vllm serve org/m"));
  // A hub cache path such as models--Org--Name-7B/snapshots/ and a revision is turned back into
  // Org/Name-7B with that revision. A pinned --revision takes precedence over the snapshot; one
  // like main is not pinned, so the snapshot's revision is used, or none if that is not pinned
  // either. For unreadable commands, a variable beside a model flag marks the service, while "x
  // $Y" does not, so the last service marked is t and not u.
  const std::vector<Case> cases{
      {"every service", two, kEvery, "org/m", {{"b", kImage, "org/m", {}}, {"a", kImage, "org/m", {}}}, {}},
      {"excluded", two, {{"b"}, true}, "org/m", {{"a", kImage, "org/m", {}}}, {}},
      {"only named", two, {{"b"}, false}, "org/m", {{"b", kImage, "org/m", {}}}, {}},
      {"none named", two, {{}, false}, "org/m", {}, {}},
      {"served name", compose(service("s", "vllm serve org/m --served-model-name m1 m2")), kEvery, "m2",
       {{"s", kImage, "org/m", {}}}, {}},
      {"served names hide the location", compose(service("s", "vllm serve org/m --served-model-name m1 m2")), kEvery,
       "org/m", {}, {}},
      {"model flag", compose(service("s", "--model org/m")), kEvery, "org/m", {{"s", kImage, "org/m", {}}}, {}},
      {"model path with underscore", compose(service("s", "--model_path=org/m")), kEvery, "org/m",
       {{"s", kImage, "org/m", {}}}, {}},
      {"word after a flag is never the location", compose(service("s", "serve --port 8000 org/m")), kEvery, "org/m",
       {}, {}},
      {"leading slash is no location", compose(service("s", "serve /org/m other/m")), kEvery, "other/m",
       {{"s", kImage, "other/m", {}}}, {}},
      {"served without location", compose(service("s", "vllm serve --served-model-name m")), kEvery, "m", {}, "s"},
      {"variable near a model flag", compose(service("s", "vllm serve --model $MODEL")), kEvery, "org/m", {}, "s"},
      {"variable without a model flag", compose(service("s", "vllm serve $MODEL")), kEvery, "org/m", {}, {}},
      {"last unreadable wins",
       compose(service("s", "--model $M") + service("t", "--served-model-name $M") + service("u", "x $Y")), kEvery,
       "org/m", {}, "t"},
      {"hub cache snapshot",
       compose(service("s", std::format("--model /data/models--Org--Name-7B/snapshots/{}/", kRev40))), kEvery,
       "/data/models--Org--Name-7B/snapshots/" + kRev40 + "/", {{"s", kImage, "Org/Name-7B", kRev40}}, {}},
      {"flag revision wins",
       compose(service("s", std::format("--model /data/models--Org--Name-7B/snapshots/{}/ --served-model-name m "
                                        "--revision {}",
                                        kRev40, kRev64))),
       kEvery, "m", {{"s", kImage, "Org/Name-7B", kRev64}}, {}},
      {"unpinned flag revision", compose(service("s", "--model org/m --revision main")), kEvery, "org/m",
       {{"s", kImage, "org/m", {}}}, {}},
      {"unpinned revision falls back to the snapshot",
       compose(service("s", std::format("--model /c/models--O--N/snapshots/{} --served-model-name m --revision main",
                                        kRev64))),
       kEvery, "m", {{"s", kImage, "O/N", kRev64}}, {}},
      {"snapshot that is no revision",
       compose(service("s", "--model /c/models--O--N/snapshots/main --served-model-name m")), kEvery, "m",
       {{"s", kImage, "O/N", {}}}, {}},
      {"upper-case digest", compose(service("s", "--model org/m", "r/v@sha256:" + std::string(64, 'F'))), kEvery,
       "org/m", {{"s", "r/v@sha256:" + std::string(64, 'F'), "org/m", {}}}, {}},
      {"other services are not judged",
       compose(service("s", "--model org/m") + "  db:\n    image: postgres:latest\n    build: .\n"), kEvery, "org/m",
       {{"s", kImage, "org/m", {}}}, {}},
      {"unreadable sequence element", "services:\n  s:\n    image: x\n    command: [--model, $M]\n", kEvery, "org/m",
       {}, {}},
  };
  for (const auto& c : cases) {
    const auto result = ev::find_model_services(c.compose, c.selection, c.model);
    // The streamed error() is evaluated only when the assertion fails, which is when an error
    // exists.
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->found, c.found) << c.name;
    EXPECT_EQ(result->unreadable, c.unreadable) << c.name;
  }
}

TEST(ModelServices, AServingServiceThatTheHostCanChangeFailsTheFile) {
  struct Case {
    std::string compose;
    std::string model;
    std::string error;
  };
  // The digest must have exactly 64 digits, so 63 and 65 both count as unpinned, and an image
  // behind a variable is refused even with a full digest as its default. The mere presence of
  // build is enough, with or without a value. An image that is not text counts as no image. A
  // location must give an organisation and a name: llama, /models/llama and models--justone all
  // lack one of the two.
  const std::vector<Case> cases{
      {compose(service("s", "--model org/m", "registry/vllm:latest")), "org/m",
       "Service s serves org/m from an unpinned image: registry/vllm:latest"},
      {compose(service("s", "--model org/m", "r/v@sha256:" + std::string(63, 'a'))), "org/m",
       "Service s serves org/m from an unpinned image: r/v@sha256:" + std::string(63, 'a')},
      {compose(service("s", "--model org/m", "r/v@sha256:" + std::string(65, 'a'))), "org/m",
       "Service s serves org/m from an unpinned image: r/v@sha256:" + std::string(65, 'a')},
      {compose(service("s", "--model org/m", "${IMG:-" + kImage + "}")), "org/m",
       "Service s serves org/m from an unpinned image: ${IMG:-" + kImage + "}"},
      {compose(service("s", "--model org/m") + "    build: .\n"), "org/m",
       "Service s serves org/m from an image built on the host instead of a pinned one"},
      {compose(service("s", "--model org/m") + "    build:\n"), "org/m",
       "Service s serves org/m from an image built on the host instead of a pinned one"},
      {"services:\n  s:\n    command: --model org/m\n", "org/m", "Service s serves org/m but names no image"},
      {"services:\n  s:\n    image: 5\n    command: --model org/m\n", "org/m",
       "Service s serves org/m but names no image"},
      {compose(service("s", "--served-model-name m --model ${X:+org/m}")), "m",
       "Service s serves m from ${X:+org/m}, which the host can repoint"},
      {compose(service("s", "--model /models/llama --served-model-name m")), "m",
       "Service s serves m from /models/llama, which does not name a fixed model"},
      {compose(service("s", "--model llama --served-model-name m")), "m",
       "Service s serves m from llama, which does not name a fixed model"},
      {compose(service("s", "--model /c/models--justone/snapshots/x --served-model-name m")), "m",
       "Service s serves m from /c/models--justone/snapshots/x, which does not name a fixed model"},
      // One offender fails the file even after a good service.
      {compose(service("good", "--model org/m") + service("bad", "--model org/m", "r/v:1")), "org/m",
       "Service bad serves org/m from an unpinned image: r/v:1"},
  };
  for (const auto& c : cases) {
    const auto result = ev::find_model_services(c.compose, kEvery, c.model);
    // An ASSERT and not an EXPECT, because calling error() on a result that holds a value would be
    // undefined.
    ASSERT_FALSE(result) << c.compose;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ModelServices, DigestPinnedImages) {
  const std::vector<std::string> none;
  // Variables listed in the second argument lose their default: ${IMG:-...} is pinned when the
  // list is empty and not pinned when it holds IMG, while OTHER is unaffected.
  const std::vector<std::string> img{"IMG"};
  EXPECT_TRUE(ev::digest_pinned(kImage, none));
  EXPECT_TRUE(ev::digest_pinned("r/x:1@sha256:" + std::string(64, 'B'), none));
  // The last "@sha256:" is the one that counts, so this passes and the next line, which ends in
  // "@sha256:x", does not.
  EXPECT_TRUE(ev::digest_pinned("a@sha256:b@sha256:" + kDigest, none));
  EXPECT_FALSE(ev::digest_pinned("r/x@sha256:" + kDigest + "@sha256:x", none));
  EXPECT_FALSE(ev::digest_pinned("r/x@sha256:" + std::string(63, 'a') + "g", none));
  EXPECT_FALSE(ev::digest_pinned("r/x:latest", none));
  // A full digest does not help when a variable stands in the image name.
  EXPECT_FALSE(ev::digest_pinned("r/$x@sha256:" + kDigest, none));
  EXPECT_TRUE(ev::digest_pinned("${IMG:-" + kImage + "}", none));
  EXPECT_FALSE(ev::digest_pinned("${IMG:-" + kImage + "}", img));
  EXPECT_TRUE(ev::digest_pinned("${OTHER:-" + kImage + "}", img));
  // Only the ":-" form with one closing brace and a plain name is read as a default; ":=", a
  // missing brace, braces in the name and a nested variable are all refused.
  EXPECT_FALSE(ev::digest_pinned("${IMG:=" + kImage + "}", none));
  EXPECT_FALSE(ev::digest_pinned("${IMG:-" + kImage, none));
  EXPECT_FALSE(ev::digest_pinned("${I{M}G:-" + kImage + "}", none));
  EXPECT_FALSE(ev::digest_pinned("${IMG:-${X:-" + kImage + "}}", none));
  // Texts too short to hold a name and a default must give false without reading past their end.
  EXPECT_FALSE(ev::digest_pinned("${", none));
  EXPECT_FALSE(ev::digest_pinned("${}", none));
}

TEST(ModelServices, PinnedRevisions) {
  // 40 or 64 hex digits in either case are accepted and handed back unchanged, so the letter case
  // survives.
  EXPECT_EQ(ev::pinned_revision(kRev40), kRev40);
  EXPECT_EQ(ev::pinned_revision(std::string(64, 'E')), std::string(64, 'E'));
  EXPECT_EQ(ev::pinned_revision(std::string(41, 'a')), std::nullopt);
  // The length is right at 40, but g is no hex digit.
  EXPECT_EQ(ev::pinned_revision(std::string(39, 'a') + "g"), std::nullopt);
  EXPECT_EQ(ev::pinned_revision("main"), std::nullopt);
  // A missing revision passes through as missing, so callers need not test for it first.
  EXPECT_EQ(ev::pinned_revision(std::nullopt), std::nullopt);
}
