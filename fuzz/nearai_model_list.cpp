// The private cloud's catalogue and TEE host directory readers, and the
// list built from what they accept.
#include <algorithm>
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "summary/nearai/models.h"

namespace {

namespace nearai = app_lib::summary::nearai;

// Held without a leading dot. The suffix test on hosts spells out ".directory.test" itself, so the
// two must be changed together.
constexpr std::string_view kDirectory = "directory.test";

// Position in kSuggestedModels, or the array's size for an id that is not there. Unlisted models
// therefore rank after all suggested ones and tie with each other.
std::size_t rank(const nearai::NearAiModel& model) {
  for (std::size_t i = 0; i < std::size(nearai::kSuggestedModels); ++i) {
    if (nearai::kSuggestedModels[i].id == model.id) return i;
  }
  return std::size(nearai::kSuggestedModels);
}

// Builds the list and checks what it keeps, how it is ordered and that it can be written. Both
// input paths end here, so these rules hold whichever reader supplied the data.
void check_list(const nearai::TeeHosts& pairs, const nearai::Catalogue& catalogue) {
  const auto list = nearai::build_model_list(pairs, catalogue);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& model = list[i];
    // A missing context length fails as well as a short one; exactly 65536 passes.
    fuzz::require(model.context_length && *model.context_length >= 65536, "a short-context model was kept");
    fuzz::require(!model.host.empty(), "a model without a host was kept");
    if (i > 0) {
      const auto& before = list[i - 1];
      fuzz::require(before.id != model.id, "neighbouring duplicates survived");
      // Rank decides first and the display name breaks ties. Two unlisted models named "Alpha" and
      // "Beta" must come in that order, while equal names may stand either way.
      fuzz::require(rank(before) < rank(model) || (rank(before) == rank(model) && before.display_name <= model.display_name),
                    "the list is out of order");
    }
  }
  const std::string written = app_lib::common::dump_compact(nearai::to_json(list));
  fuzz::require(app_lib::common::parse_strict(written).has_value(), "the reply does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, input] = fuzz::steer(data, size);
  // An odd first byte selects the endpoint directory and an even one the catalogue. Empty input
  // steers as 0 and so reaches the catalogue reader with empty text.
  if (control & 1) {
    auto endpoints = nearai::read_endpoints(input);
    if (!endpoints) {
      fuzz::require(!endpoints.error().empty(), "an empty error text");
      return 0;
    }
    const auto pairs = nearai::tee_host_pairs(*endpoints, kDirectory);
    for (const auto& [model, host] : pairs) {
      // The suffix with its dot is 15 characters, so a host needs at least 16: "a.directory.test"
      // passes, ".directory.test" alone does not.
      fuzz::require(host.size() > kDirectory.size() + 1 && host.ends_with(".directory.test"),
                    "a host outside the directory was kept");
    }
    // A catalogue made from the pairs themselves, so that ids match on both sides. Only the id is
    // set; the other fields keep their defaults.
    nearai::Catalogue catalogue;
    for (const auto& [model, host] : pairs) {
      nearai::CatalogueModel entry;
      entry.model_id = model;
      catalogue.models.push_back(std::move(entry));
    }
    check_list(pairs, catalogue);
    return 0;
  }
  auto catalogue = nearai::read_catalogue(input);
  if (!catalogue) {
    fuzz::require(!catalogue.error().empty(), "an empty error text");
    return 0;
  }
  // The reverse case: each catalogue id is paired with one fixed host, so no model lacks a host.
  // Repeated ids give repeated pairs.
  nearai::TeeHosts pairs;
  for (const auto& model : catalogue->models) pairs.emplace_back(model.model_id, "tee-1.directory.test");
  check_list(pairs, *catalogue);
  return 0;
}
