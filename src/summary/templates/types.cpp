/*
 * Reads a notes template from JSON, checks its content and renders it into two pieces of prompt
 * text. Parsing and validation are separate steps: from_json settles only structure and types, so
 * a template with empty texts or an unfamiliar format parses and is refused by validate alone. The
 * two renderers do not validate, so callers should run validate first. Both walk the sections in
 * stored order, which keeps the skeleton's headings and the instructions in step.
 */
#include "summary/templates/types.h"

#include <format>

#include "common/json.h"

namespace app_lib::summary::templates::types {

namespace {

using nlohmann::ordered_json;

std::expected<std::string, std::string> required_string(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(common::missing_field(key));
  return common::get_string(*it);
}

// The result has two layers: the outer one reports a value get_string refuses, the inner one tells
// an absent or null member from a present string. An empty string counts as present.
std::expected<std::optional<std::string>, std::string> optional_string(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  auto text = common::get_string(*it);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// Members are checked in a fixed order, so with several faults the first in this order is the one
// reported. Nothing is moved into the section until all five have been read.
std::expected<TemplateSection, std::string> read_section(const ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct TemplateSection"));
  TemplateSection section;
  auto title = required_string(value, "title");
  if (!title) return std::unexpected(title.error());
  auto instruction = required_string(value, "instruction");
  if (!instruction) return std::unexpected(instruction.error());
  auto format = required_string(value, "format");
  if (!format) return std::unexpected(format.error());
  auto item = optional_string(value, "item_format");
  if (!item) return std::unexpected(item.error());
  auto example = optional_string(value, "example_item_format");
  if (!example) return std::unexpected(example.error());
  section.title = std::move(*title);
  section.instruction = std::move(*instruction);
  section.format = std::move(*format);
  section.item_format = std::move(*item);
  section.example_item_format = std::move(*example);
  return section;
}

}  // namespace

std::expected<Template, std::string> Template::from_json(std::string_view text) {
  auto doc = common::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected(common::invalid_type(*doc, "struct Template"));
  Template out;
  auto name = required_string(*doc, "name");
  if (!name) return std::unexpected(name.error());
  auto description = required_string(*doc, "description");
  if (!description) return std::unexpected(description.error());
  // The key must exist and hold an array, but an empty array passes here; validate is what demands
  // at least one section.
  const auto sections = doc->find("sections");
  if (sections == doc->end()) return std::unexpected(common::missing_field("sections"));
  if (!sections->is_array()) return std::unexpected(common::invalid_type(*sections, "a sequence"));
  for (const auto& item : *sections) {
    auto section = read_section(item);
    // One bad section rejects the whole template. The error is passed on as it is, without the
    // section's position.
    if (!section) return std::unexpected(section.error());
    out.sections.push_back(std::move(*section));
  }
  out.name = std::move(*name);
  out.description = std::move(*description);
  return out;
}

// Returns the first problem found, or nullopt when the template is usable.
std::optional<std::string> Template::validate() const {
  if (name.empty()) return "Template name cannot be empty";
  if (description.empty()) return "Template description cannot be empty";
  if (sections.empty()) return "Template must have at least one section";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const TemplateSection& section = sections[i];
    // The position counts from 0, so an untitled first section is reported as "Section 0". The
    // title is checked first because the later messages use it to name the section.
    if (section.title.empty()) return std::format("Section {} has empty title", i);
    if (section.instruction.empty()) return std::format("Section '{}' has empty instruction", section.title);
    // The comparison is exact and case-sensitive: "List" is refused.
    if (section.format != "paragraph" && section.format != "list" && section.format != "string") {
      return std::format("Section '{}' has invalid format '{}'. Must be 'paragraph', 'list', or 'string'",
                         section.title, section.format);
    }
  }
  return std::nullopt;
}

std::string Template::to_markdown_structure() const {
  std::string out = "# <Add Title here>\n\n";
  // A section titled "Next Steps" adds the line **Next Steps** and a blank line, leaving room for
  // its content.
  for (const TemplateSection& section : sections) out += std::format("**{}**\n\n", section.title);
  return out;
}

std::string Template::to_section_instructions() const {
  std::string out =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  for (const TemplateSection& section : sections) {
    out += std::format("- **For the '{}' section:** {}.\n", section.title, section.instruction);
    // item_format takes precedence and example_item_format is only the fallback. Presence decides,
    // not content, so an empty item_format still hides the example. Both operands are lvalues of
    // the same type, so the reference binds to the section's own member without a copy.
    const std::optional<std::string>& format = section.item_format ? section.item_format : section.example_item_format;
    if (format) out += std::format("  - Items in this section should follow the format: `{}`.\n", *format);
  }
  return out;
}

}  // namespace app_lib::summary::templates::types
