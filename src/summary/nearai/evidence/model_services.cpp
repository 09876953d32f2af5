/*
 * Finds the selected services of a compose file that serve a given model and reports the image,
 * weights and revision each one is fixed to. The text is parsed, each selected service is reduced
 * to its command words, and the flags among them decide whether it serves the model. A service
 * that does must then pass the image, location and weights checks, and the first to fail ends the
 * search with an error. One whose command cannot be read is only noted, and the search goes on.
 */
#include "summary/nearai/evidence/model_services.h"

#include <yaml-cpp/emitter.h>

#include <algorithm>
#include <format>

#include "summary/nearai/evidence/compose_words.h"
#include "summary/nearai/evidence/compose_yaml.h"

namespace app_lib::summary::nearai::evidence {

namespace {

constexpr std::string_view kLabel = "A deployed compose file";

bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Walks the value recursively and feeds the emitter in document order. A tagged value must hold at
// least one item, since its first is written right after the tag.
void emit(YAML::Emitter& out, const YamlValue& value) {
  using Kind = YamlValue::Kind;
  switch (value.kind) {
    case Kind::Null: out << YAML::Null; return;
    case Kind::Bool: out << value.boolean; return;
    case Kind::Number: out << value.text; return;
    case Kind::Text: out << value.text; return;
    case Kind::Tagged:
      out << YAML::VerbatimTag(value.text);
      emit(out, value.items.front());
      return;
    case Kind::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : value.items) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& entry : value.entries) {
        out << YAML::Key;
        emit(out, entry.key);
        out << YAML::Value;
        emit(out, entry.value);
      }
      out << YAML::EndMap;
      return;
  }
}

// The value written out as YAML; empty when it cannot be written.
std::string yaml_text(const YamlValue& value) {
  try {
    YAML::Emitter out;
    emit(out, value);
    if (!out.good()) return {};
    std::string text = out.c_str();
    text += '\n';
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

// Used when the command gave no word list, so it searches the rendered YAML for flag text instead.
// This only tells whether the service might serve a model, not which one.
bool mentions_model_flag(const YamlValue& definition) {
  for (const auto* key : {"entrypoint", "command"}) {
    const YamlValue* value = definition.find(key);
    if (value == nullptr) continue;
    const std::string text = yaml_text(*value);
    if (text.contains("--served-model-name") || text.contains("--model-path") || text.contains("--model ")) {
      return true;
    }
  }
  return false;
}

// An empty list selects nothing when exclude is clear and every service when it is set.
bool selected(const ServiceSelection& selection, std::string_view name) {
  const bool listed = std::ranges::find(selection.names, name) != selection.names.end();
  return selection.exclude ? !listed : listed;
}

// The first word before any flag word that looks like "owner/name".
std::optional<std::string> positional_location(std::span<const std::string> words) {
  for (const auto& word : words) {
    if (word.starts_with('-')) break;
    if (word.empty()) continue;
    // A leading slash marks a path, not a model, so "/bin/run", "org/name", "--port" yields
    // "org/name".
    if (word.contains('/') && !word.starts_with('/')) return word;
  }
  return std::nullopt;
}

}  // namespace

bool digest_pinned(std::string_view image, std::span<const std::string> host_settable) {
  if (image.size() >= 2 && image.starts_with("${")) {
    if (image.size() <= 2 || !image.ends_with('}')) return false;
    // Drops the leading "${" and the closing brace, so "${IMG:-repo}" leaves "IMG:-repo", with
    // variable IMG and default "repo".
    const std::string_view inner = image.substr(2, image.size() - 3);
    const auto default_at = inner.find(":-");
    if (default_at == std::string_view::npos) return false;
    const std::string_view variable = inner.substr(0, default_at);
    if (variable.find_first_of("${}") != std::string_view::npos) return false;
    // The default only holds while the variable stays unset, so a variable the host can set pins
    // nothing.
    if (std::ranges::find(host_settable, variable) != host_settable.end()) return false;
    image = inner.substr(default_at + 2);
  }
  // Runs on the unwrapped default as well, so a variable nested inside it is refused.
  if (image.contains('$')) return false;
  const auto digest_at = image.rfind("@sha256:");
  if (digest_at == std::string_view::npos) return false;
  const std::string_view digest = image.substr(digest_at + 8);
  return digest.size() == 64 && all_hex(digest);
}

std::optional<std::string> pinned_revision(std::optional<std::string_view> text) {
  if (!text || (text->size() != 40 && text->size() != 64) || !all_hex(*text)) return std::nullopt;
  return std::string(*text);
}

std::expected<FoundServices, std::string> find_model_services(std::string_view compose_text,
                                                              const ServiceSelection& selection,
                                                              std::string_view model) {
  auto document = parse_compose(compose_text, kLabel);
  if (!document) return std::unexpected(std::move(document.error()));
  const YamlValue* services = document->find("services");
  if (services == nullptr || !untag(*services).is_mapping()) {
    return std::unexpected(std::format("{} lists no services", kLabel));
  }

  FoundServices result;
  for (const auto& [key, definition] : untag(*services).entries) {
    const YamlValue& name_value = untag(key);
    if (!name_value.is_text()) continue;
    const std::string& name = name_value.text;
    if (!selected(selection, name)) continue;

    const auto words = command_words(definition);
    // Without words the service can be neither matched nor ruled out. It is recorded only if a
    // model flag shows up in its text; a later one replaces an earlier one.
    if (!words) {
      if (mentions_model_flag(definition)) result.unreadable = name;
      continue;
    }

    const auto model_paths = flag_values(*words, "--model-path");
    // The last --model-path wins over earlier ones and over any positional word.
    const std::optional<std::string> location =
        model_paths.empty() ? positional_location(*words) : std::optional<std::string>(model_paths.back());
    const auto served = flag_values(*words, "--served-model-name");
    if (!served.empty()) {
      // When served names are given they alone decide the match, and the location may differ from
      // the model asked for. Without them the location itself has to equal the model.
      if (std::ranges::find(served, model) == served.end()) continue;
      if (!location) {
        result.unreadable = name;
        continue;
      }
    } else if (!location || *location != model) {
      continue;
    }

    if (definition.find("build") != nullptr) {
      return std::unexpected(std::format(
          "Service {} serves {} from an image built on the host instead of a pinned one", name, model));
    }
    const YamlValue* image_value = definition.find("image");
    if (image_value == nullptr || !untag(*image_value).is_text()) {
      return std::unexpected(std::format("Service {} serves {} but names no image", name, model));
    }
    const std::string& image = untag(*image_value).text;
    // The dollar check comes on top of digest_pinned, which would accept a "${NAME:-default}"
    // wrapper; here even that form is refused.
    if (image.contains('$') || !digest_pinned(image, {})) {
      return std::unexpected(std::format("Service {} serves {} from an unpinned image: {}", name, model, image));
    }
    if (location->contains('$')) {
      return std::unexpected(
          std::format("Service {} serves {} from {}, which the host can repoint", name, model, *location));
    }

    const auto revisions = flag_values(*words, "--revision");
    // A --revision that is not 40 or 64 hex digits, such as a branch name, counts as absent, which
    // lets a snapshot directory supply the revision below.
    const std::optional<std::string> flag_revision =
        revisions.empty() ? std::nullopt : pinned_revision(revisions.back());

    std::string weights = *location;
    std::optional<std::string> candidate = flag_revision;
    // Reads a hub cache path back into a repository name:
    // "/cache/models--org--name/snapshots/abc/" gives repository "org/name" and snapshot "abc".
    // Only the first double dash becomes a slash, so "org--a--b" gives "org/a--b".
    if (const auto hub = location->find("models--"); hub != std::string::npos) {
      const std::string after = location->substr(hub + 8);
      const auto slash = after.find('/');
      std::string repository = after.substr(0, slash);
      const std::string rest = slash == std::string::npos ? std::string() : after.substr(slash + 1);
      if (const auto dashes = repository.find("--"); dashes != std::string::npos) {
        repository.replace(dashes, 2, "/");
      }
      if (repository.contains('/')) {
        weights = repository;
        if (!flag_revision && rest.starts_with("snapshots/")) {
          std::string snapshot = rest.substr(10);
          while (snapshot.ends_with('/')) snapshot.pop_back();
          candidate = snapshot.empty() ? std::nullopt : std::optional<std::string>(snapshot);
        }
      }
    }
    // A local path outside the hub cache layout ends up here with its leading slash and is
    // refused, as its contents have no fixed name.
    if (weights.empty() || weights.starts_with('/') || !weights.contains('/')) {
      return std::unexpected(
          std::format("Service {} serves {} from {}, which does not name a fixed model", name, model, weights));
    }
    // The candidate may come from a directory name, so it is checked here too; a snapshot called
    // "main" leaves the revision empty without failing the service.
    result.found.push_back(ModelService{name, image, weights, pinned_revision(candidate)});
  }
  return result;
}

}  // namespace app_lib::summary::nearai::evidence
