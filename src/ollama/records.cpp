// The list answer, the command-line table and the size texts: no network here.
#include <cstdio>
#include <format>

#include "catalogue/read.h"
#include "ollama/ollama.h"

namespace app_lib::ollama::ollama {

namespace read = catalogue::read;
using nlohmann::ordered_json;

// size goes out as text, unit included, because the model already holds it in its display form.
nlohmann::ordered_json to_json(const OllamaModel& model) {
  ordered_json out;
  out["name"] = model.name;
  out["id"] = model.id;
  out["size"] = model.size;
  out["modified"] = model.modified;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<OllamaModel>& models) {
  auto out = ordered_json::array();
  for (const auto& model : models) out.push_back(to_json(model));
  return out;
}

// Timeout and NoModelsFound ignore text. The 5 seconds is a fixed part of the wording and does not
// follow any setting. The empty return after the switch covers a value outside the listed kinds.
std::string OllamaError::message() const {
  switch (kind) {
    case Kind::Timeout: return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
    case Kind::NetworkError: return std::format("Network error: {}. Please check your connection and endpoint URL.", text);
    case Kind::InvalidEndpoint: return std::format("Invalid endpoint: {}. Please check the URL format.", text);
    case Kind::ServerError: return std::format("Ollama server error: {}", text);
    case Kind::NoModelsFound:
      return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
    case Kind::ParseError: return std::format("Failed to parse server response: {}", text);
  }
  return {};
}

// Steps are powers of 1024 and GB is the largest unit. The unit is chosen from the byte count
// before rounding: 1536 gives "1.5 KB", and 1048575 still falls under KB and gives "1024.0 KB". A
// negative count is printed as plain bytes.
std::string format_size(std::int64_t bytes) {
  // %.1f rounds the nearest tenth with halves to even, as the text needs.
  const auto one_decimal = [](double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    return std::string(buffer);
  };
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return std::format("{} B", bytes);
  if (bytes < 1048576) return one_decimal(b / 1024.0, "KB");
  if (bytes < 1073741824) return one_decimal(b / 1048576.0, "MB");
  return one_decimal(b / 1073741824.0, "GB");
}

// All or nothing: the first entry with a missing or unfit field fails the whole list, and its
// error text is passed on unchanged. An empty "models" array is no error and gives an empty list.
std::expected<std::vector<OllamaModel>, std::string> read_tags(std::string_view body, std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "OllamaApiResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto models = read::required_array(**root, "models");
  if (!models) return std::unexpected(std::move(models.error()));
  std::vector<OllamaModel> out;
  for (const auto& item : **models) {
    auto model = read::object(item, "OllamaApiModel");
    if (!model) return std::unexpected(std::move(model.error()));
    auto name = read::required_text(**model, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto id = read::required_text(**model, "model");
    if (!id) return std::unexpected(std::move(id.error()));
    auto modified = read::required_text(**model, "modified_at");
    if (!modified) return std::unexpected(std::move(modified.error()));
    auto size = read::required_i64(**model, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    // The answer's "model" becomes the id, and the byte count is turned into text here, so the
    // number itself is not kept.
    out.push_back({std::move(*name), std::move(*id), format_size(*size), std::move(*modified)});
  }
  return out;
}

// Splits each row at blanks rather than at column positions. "a:7b 12ab 4.7 GB 2 days ago" gives
// seven words: name, id, size "4.7 GB" from words three and four, and modified "2 days ago" from
// the rest. The first line is dropped whatever it holds.
std::vector<OllamaModel> parse_cli_table(std::string_view out) {
  std::vector<OllamaModel> models;
  bool header = true;
  while (!out.empty()) {
    const std::size_t feed = out.find('\n');
    std::string_view line = out.substr(0, feed);
    // The last line may lack a line feed. Without this test npos + 1 would wrap to 0 and the same
    // text would be read forever.
    out = feed == std::string_view::npos ? std::string_view() : out.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    while ((at = line.find_first_not_of(kBlank, at)) != std::string_view::npos) {
      const std::size_t end = line.find_first_of(kBlank, at);
      parts.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      // At the end of the line this is npos, from which the next search finds nothing, so the loop
      // ends.
      at = end;
    }
    // Blank and short lines are passed over without an error. A row of exactly four words is kept,
    // with modified left empty.
    if (parts.size() < 4) continue;
    std::string modified;
    for (std::size_t i = 4; i < parts.size(); ++i) {
      if (i > 4) modified += ' ';
      modified += parts[i];
    }
    models.push_back({std::string(parts[0]), std::string(parts[1]), std::format("{} {}", parts[2], parts[3]),
                      std::move(modified)});
  }
  return models;
}

}  // namespace app_lib::ollama::ollama
