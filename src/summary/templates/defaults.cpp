/*
 * Holds the text of the built-in notes template and turns it into a checked Template. The text
 * takes the same parser and validation as any other template JSON, so a mistake made while editing
 * it shows up as an error from default_template at run time, not at compile time.
 */
#include "summary/templates/defaults.h"

namespace app_lib::summary::templates {

// Each section's format must be one that Template::validate accepts. No section sets an item
// format, so the generated instructions carry no format line for them.
const std::string_view kDefaultTemplateJson = R"json({
  "name": "Confidential Meeting Notes",
  "description": "Notes for any confidential meeting, capturing discussion, decisions, and next steps without identifying participants.",
  "sections": [
    {
      "title": "Meeting Summary",
      "instruction": "Briefly summarize the purpose, main topics, and outcomes of the meeting. Refer to people by non-identifying roles or as participants; do not include personal names or identifying details.",
      "format": "paragraph"
    },
    {
      "title": "Discussion Highlights",
      "instruction": "Summarize the main ideas, perspectives, concerns, and information shared. Preserve important differences of opinion without identifying who said what.",
      "format": "list"
    },
    {
      "title": "Decisions and Agreements",
      "instruction": "List decisions and agreements explicitly reached. Distinguish confirmed outcomes from proposals; do not invent agreement.",
      "format": "list"
    },
    {
      "title": "Open Questions",
      "instruction": "List unresolved questions, concerns, and topics that need further discussion.",
      "format": "list"
    },
    {
      "title": "Next Steps",
      "instruction": "List agreed actions, any non-identifying responsible roles, and timing only when explicitly discussed. If responsibility is unclear, say it is unspecified. Do not invent owners, deadlines, or transcript references.",
      "format": "list"
    }
  ]
}
)json";

std::expected<types::Template, std::string> default_template() {
  auto parsed = types::Template::from_json(kDefaultTemplateJson);
  if (!parsed) return std::unexpected("Failed to parse template JSON: " + parsed.error());
  // validate returns a message when something is wrong, so a filled optional means failure. Its
  // text is passed on without the parse prefix.
  if (auto invalid = parsed->validate()) return std::unexpected(std::move(*invalid));
  return parsed;
}

}  // namespace app_lib::summary::templates
