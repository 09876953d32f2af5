#pragma once
// A notes template: the sections of the meeting notes and how each is written.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::templates::types {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;  // "paragraph", "list" or "string"
  std::optional<std::string> item_format;
  std::optional<std::string> example_item_format;
  bool operator==(const TemplateSection&) const = default;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;

  // Reads the JSON form; unknown keys are ignored, null means absent.
  static std::expected<Template, std::string> from_json(std::string_view text);

  std::optional<std::string> validate() const;
  // The Markdown skeleton placed between the final prompt's template tags.
  std::string to_markdown_structure() const;
  // The section-specific instructions of the final prompt.
  std::string to_section_instructions() const;

  bool operator==(const Template&) const = default;
};

}  // namespace app_lib::summary::templates::types
