#include "updates/release_notes_link.h"

#include "updates/manifest.h"

namespace app_lib::updates::release_notes {

namespace {

// The `size` of the first platform entry whose `url` is the download address.
nlohmann::ordered_json size_for(const ReleaseFacts& release) {
  const auto platforms = release.raw_manifest.find("platforms");
  if (platforms == release.raw_manifest.end() || !platforms->is_object()) return nullptr;
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) continue;
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>() != release.url) continue;
    const auto size = entry.find("size");
    if (size != entry.end() && size->is_number_unsigned()) return *size;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json parse(const ReleaseFacts& release) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = release.version;
  info["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nlohmann::ordered_json(nullptr);
  info["date"] = release.pub_date ? nlohmann::ordered_json(*release.pub_date) : nlohmann::ordered_json(nullptr);
  info["size"] = size_for(release);
  info["sections"] = nlohmann::ordered_json::array();
  return info;
}

bool decodes(const nlohmann::ordered_json& info) {
  return info.is_object() && info.contains("version") && info["version"].is_string() && info.contains("sections") &&
         info["sections"].is_array();
}

}  // namespace app_lib::updates::release_notes
