// The deploy log: its canonical form over whatever the strict reader
// accepts, and its replay into the running deployments.
#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz_support.h"
#include "summary/nearai/evidence/deploy_log.h"

namespace {

namespace ev = app_lib::summary::nearai::evidence;
namespace common = app_lib::common;

}  // namespace

// The input is used twice: as raw text for the measured images, and as strict JSON for the
// canonical form. Only a JSON array goes on to the replay, and the images found at the start are
// passed to the final check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  const auto images = ev::measured_manager_images(input);
  fuzz::require(std::ranges::is_sorted(images), "measured images out of order");
  // Comparing neighbours finds every duplicate only because the list was just shown to be sorted.
  fuzz::require(std::ranges::adjacent_find(images) == images.end(), "a measured image twice");
  for (const auto& image : images) fuzz::require(image.size() == ev::kManagerImagePrefix.size() + 64, "an odd image");

  const auto parsed = common::parse_strict(input);
  if (!parsed) return 0;

  // The canonical form reads back as the same value and is written the same.
  std::string canonical;
  ev::canonical_json(*parsed, canonical);
  const auto reread = common::parse_strict(canonical);
  if (!reread) fuzz::fail("the canonical form does not read back");
  // Both sides are converted to plain json because ordered_json takes key order into account when
  // comparing, and the canonical form may order keys differently from the input.
  fuzz::require(nlohmann::json(*reread) == nlohmann::json(*parsed), "the canonical form reads back different");
  std::string again;
  ev::canonical_json(*reread, again);
  // Writing the reread value must give the same bytes, so the form is a fixed point and not merely
  // an equivalent value.
  fuzz::require(again == canonical, "the canonical form is not stable");

  // get_ref throws when the value is not an array, so other JSON values stop here.
  if (!parsed->is_array()) return 0;
  const auto& actions = parsed->get_ref<const nlohmann::ordered_json::array_t&>();
  const ev::Running running = ev::running_services(actions);
  for (const auto& [name, started] : running.by_service) {
    // The first member is an index into the actions, so it must be below their count; an empty log
    // can therefore have no running service.
    fuzz::require(started.first < actions.size(), "a service started past the log's end");
  }
  for (const auto& [file, whole] : running.by_file) {
    fuzz::require(whole.deployment.file == file && whole.index < actions.size(), "a whole file out of place");
    std::vector<std::string> names;
    // The names are returned through the last argument, which starts empty for each file so that
    // the order check sees one file's services alone.
    ev::redeployed_after(running, whole, names);
    fuzz::require(std::ranges::is_sorted(names), "redeployed services out of order");
  }
  const std::vector<std::uint8_t> nonce(32, 0);
  const std::vector<std::uint8_t> report_data(64, 0);
  // The remaining arguments are fixed, so the fuzzer varies only the actions and the images. The
  // log may be accepted or refused, but a refusal has to say something.
  const auto checked = ev::check_compose_manager(actions, std::string(64, '0'), std::string(64, '0'), report_data,
                                                 nonce, images);
  fuzz::require(checked || !checked.error().empty(), "an empty deploy log error");
  return 0;
}
