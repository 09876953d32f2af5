// Compose files: the bounded YAML reader, command words and model service
// discovery over whatever the reader accepts.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "summary/nearai/evidence/compose_words.h"
#include "summary/nearai/evidence/compose_yaml.h"
#include "summary/nearai/evidence/model_services.h"

namespace {

namespace ev = app_lib::summary::nearai::evidence;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A definition that yields no command words is passed over. Otherwise each flag is looked up on
// its own, and a flag followed by another flag must not take it as its value: "--revision
// --model-path x" may not give "--model-path" as the revision.
void check_words(const ev::YamlValue& definition) {
  const auto words = ev::command_words(definition);
  if (!words) return;
  for (const auto* flag : {"--model-path", "--served-model-name", "--revision"}) {
    const auto values = ev::flag_values(*words, flag);
    fuzz::require(values.size() <= words->size(), "more flag values than words");
    for (const auto& value : values) fuzz::require(!value.starts_with('-'), "a flag word taken as a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, input] = fuzz::steer(data, size);

  // The word splitter runs on the raw input, whether or not that input is valid YAML. No word may
  // be longer than the text it came from.
  if (const auto words = ev::shell_words(input)) {
    for (const auto& word : *words) fuzz::require(word.size() <= input.size(), "a word longer than its text");
  }

  // "F" is the file label that leads each error text, which is why the three messages below can be
  // compared whole.
  const auto parsed = ev::parse_compose(input, "F");
  if (!parsed) {
    const std::string& error = parsed.error();
    fuzz::require(error == "F would expand to far more than a compose file" || error == "F is not valid YAML" ||
                      error == "F has unusable merge keys",
                  "an unexpected compose error");
    return 0;
  }
  fuzz::require(!ev::has_merge_key(*parsed), "merge keys left after reading");
  // The services key may be missing or hold something other than a mapping; entries are walked
  // only once the untagged value is known to be a mapping.
  if (const auto* services = parsed->find("services"); services && ev::untag(*services).is_mapping()) {
    for (const auto& entry : ev::untag(*services).entries) check_words(entry.value);
  }

  // Discovery over the same text, for a model named in it or a fixed one.
  ev::ServiceSelection selection;
  // The three low bits act independently. Control 5, for example, sets exclude, leaves the names
  // empty and looks for "org/m".
  selection.exclude = (control & 1) != 0;
  if (control & 2) selection.names = {"vllm", "a"};
  const std::string model = (control & 4) ? "org/m" : "m";
  // Discovery starts again from the text rather than from the parsed value, and may refuse a file
  // that was accepted above. Only an empty error is wrong.
  const auto found = ev::find_model_services(input, selection, model);
  if (!found) {
    fuzz::require(!found.error().empty(), "an empty discovery error");
    return 0;
  }
  for (const auto& service : found->found) {
    fuzz::require(ev::digest_pinned(service.image, {}), "a found service with an unpinned image");
    // "org/m" passes; a bare "m" has no slash, and "/data/m" is a path.
    fuzz::require(service.weights.contains('/') && !service.weights.starts_with('/'), "weights that name no model");
    if (service.revision) {
      // The length is checked as well because all_of holds for an empty string.
      fuzz::require(service.revision->size() == 40 || service.revision->size() == 64, "a revision of odd length");
      fuzz::require(std::ranges::all_of(*service.revision, is_hex), "a revision that is not hex");
    }
  }
  return 0;
}
