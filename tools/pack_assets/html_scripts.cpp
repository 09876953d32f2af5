/*
 * Walks a page once from left to right and collects the text of its script elements. The entry
 * point normalises newlines into its own copy, then jumps from one '<' to the next and hands each
 * construct to a helper that returns the position just after it. Helpers report a document that
 * ends too early as npos or nullopt. The main loop then stops and keeps what it has, except for an
 * unclosed script, which is an error.
 */
#include "html_scripts.h"

#include <array>
#include <cstddef>
#include <format>
#include <optional>
#include <utility>

// A reduced HTML tokenizer: it follows the standard's states wherever they
// decide what is script text (tags and their attributes, comments, raw-text
// elements, the escaped states inside script data) and skips everything else.

namespace pack_assets {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Input is newline-normalised before scanning, so CR never reaches here.
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool ends_tag_name(char c) { return is_space(c) || c == '/' || c == '>'; }

std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" and not "a\n\nb\nc".
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Runs on text already cut out, so the scan itself still sees the NULs. Each one grows from one
// byte to three, so the result may outgrow the reservation.
std::string script_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Only read_tag fills the name. Callers that have matched a name themselves pass an empty Tag to
// finish_tag and use just the end position.
struct Tag {
  std::string name;
  bool self_closing = false;
  bool has_src = false;
  std::size_t next = 0;  // first position after the closing '>'
};

// Attributes and the closing '>' of a tag, from the "before attribute name"
// state on. nullopt when the document ends inside the tag (the tag is dropped).
std::optional<Tag> finish_tag(std::string_view s, std::size_t i, Tag tag) {
  const std::size_t n = s.size();
  while (true) {
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return std::nullopt;
    if (s[i] == '>') {
      tag.next = i + 1;
      return tag;
    }
    // A slash closes the tag only when '>' follows at once; elsewhere it merely separates, so
    // `<script / src=a>` still has its src.
    if (s[i] == '/') {
      if (i + 1 < n && s[i + 1] == '>') {
        tag.self_closing = true;
        tag.next = i + 2;
        return tag;
      }
      ++i;
      continue;
    }
    // Attribute name; a leading '=' belongs to the name.
    std::string name(1, lower(s[i++]));
    while (i < n && !ends_tag_name(s[i]) && s[i] != '=') name.push_back(lower(s[i++]));
    // The whole name must match, so "data-src" does not count, while a bare `src` or an empty
    // value does.
    if (name == "src") tag.has_src = true;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return std::nullopt;
    if (s[i] != '=') continue;  // no value: '/', '>' or the next name
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return std::nullopt;
    // A '>' inside quotes does not end the tag. In an unquoted value a '/' belongs to the value,
    // so `<script src=a/>` is not self-closing.
    if (s[i] == '"' || s[i] == '\'') {
      const std::size_t close = s.find(s[i], i + 1);
      if (close == npos) return std::nullopt;
      i = close + 1;
    } else {
      while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
    }
  }
}

// A tag whose name starts at i (just after "<" or "</").
std::optional<Tag> read_tag(std::string_view s, std::size_t i) {
  Tag tag;
  while (i < s.size() && !ends_tag_name(s[i])) tag.name.push_back(lower(s[i++]));
  return finish_tag(s, i, std::move(tag));
}

// Needs i <= s.size(), or the unsigned subtraction wraps, and a name already in lower case.
bool name_at(std::string_view s, std::size_t i, std::string_view name) {
  if (s.size() - i < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (lower(s[i + k]) != name[k]) return false;
  }
  return true;
}

// End of a comment whose content starts at i; npos when it runs to the end.
std::size_t comment_end(std::string_view s, std::size_t i) {
  if (s.substr(i, 1) == ">") return i + 1;   // <!-->
  if (s.substr(i, 2) == "->") return i + 2;  // <!--->
  while (true) {
    const std::size_t dashes = s.find("--", i);
    if (dashes == npos) return npos;
    // Takes the whole run of dashes, so "--->" ends the comment as "-->" does. In "a -- b -->" the
    // first run is followed by a space, and the search resumes after it.
    std::size_t k = dashes + 2;
    while (k < s.size() && s[k] == '-') ++k;
    if (s.substr(k, 1) == ">") return k + 1;
    if (s.substr(k, 2) == "!>") return k + 2;
    i = k;
  }
}

// After the start tag of a raw-text or RCDATA element: the position after its
// end tag, or npos when the document ends first.
std::size_t skip_raw_text(std::string_view s, std::size_t i, std::string_view name) {
  while (true) {
    const std::size_t open = s.find("</", i);
    if (open == npos) return npos;
    const std::size_t after = open + 2 + name.size();
    // The delimiter check keeps `</titles>` from ending a title element.
    if (name_at(s, open + 2, name) && after < s.size() && ends_tag_name(s[after])) {
      const auto end = finish_tag(s, after, Tag{});
      return end ? end->next : npos;
    }
    i = open + 2;
  }
}

struct ScriptEnd {
  std::size_t text_end;  // the '<' of the end tag
  std::size_t next;      // after the end tag
};

// Script data, from just after <script ...> to its end tag, through the
// escaped and double-escaped states that "<!--" opens inside a script.
std::optional<ScriptEnd> find_script_end(std::string_view s, std::size_t i) {
  // In the esc states, entered by "<!--", an end tag still closes the script. In the dbl states,
  // entered by a further "<script", the next "</script>" only steps back to esc. So in
  // `<!--<script>a</script>b</script>` the second end tag is the one that closes the element.
  enum class St {
    data, lt, end_open, end_name,
    esc_start, esc_start_dash, esc, esc_dash, esc_dash_dash, esc_lt, esc_end_open, esc_end_name,
    dbl_start, dbl, dbl_dash, dbl_dash_dash, dbl_lt, dbl_end,
  };
  St st = St::data;
  // Position of the latest '<' that could open the closing tag. The dbl states leave it alone,
  // since no tag found there can close the script.
  std::size_t tag_start = 0;
  std::string buf;
  const std::size_t n = s.size();
  // Branches that change state without moving i let the new state judge the same character; that
  // state, or the one after it, consumes it, so the loop cannot stall.
  while (i < n) {
    const char c = s[i];
    switch (st) {
      case St::data:
        if (c == '<') {
          tag_start = i;
          st = St::lt;
        }
        ++i;
        break;
      case St::lt:
        if (c == '/') {
          buf.clear();
          st = St::end_open;
          ++i;
        } else if (c == '!') {
          st = St::esc_start;
          ++i;
        } else {
          st = St::data;
        }
        break;
      case St::end_open:
        st = is_alpha(c) ? St::end_name : St::data;
        break;
      case St::esc_end_open:
        st = is_alpha(c) ? St::esc_end_name : St::esc;
        break;
      case St::end_name:
      case St::esc_end_name:
        // `</scripty>` arrives here with "scripty" in the buffer, fails the comparison, and its
        // '>' is read again as script text.
        if (ends_tag_name(c) && buf == "script") {
          const auto end = finish_tag(s, i, Tag{});
          if (!end) return std::nullopt;
          return ScriptEnd{tag_start, end->next};
        }
        if (is_alpha(c)) {
          buf.push_back(lower(c));
          ++i;
        } else {
          st = st == St::end_name ? St::data : St::esc;
        }
        break;
      case St::esc_start:
        if (c == '-') {
          st = St::esc_start_dash;
          ++i;
        } else {
          st = St::data;
        }
        break;
      case St::esc_start_dash:
        if (c == '-') {
          // Starts as if two dashes had just been read, so the '>' of "<!-->" leaves the escaped
          // state at once.
          st = St::esc_dash_dash;
          ++i;
        } else {
          st = St::data;
        }
        break;
      case St::esc:
      case St::esc_dash:
      case St::esc_dash_dash:
        if (c == '-') {
          st = st == St::esc ? St::esc_dash : St::esc_dash_dash;
        } else if (c == '<') {
          tag_start = i;
          st = St::esc_lt;
        } else if (c == '>' && st == St::esc_dash_dash) {
          st = St::data;
        } else {
          st = St::esc;
        }
        ++i;
        break;
      case St::esc_lt:
        if (c == '/') {
          buf.clear();
          st = St::esc_end_open;
          ++i;
        } else if (is_alpha(c)) {
          buf.clear();
          // The letter is not consumed, so dbl_start reads it again as the first of the name.
          st = St::dbl_start;
        } else {
          st = St::esc;
        }
        break;
      case St::dbl_start:
      case St::dbl_end:
        // Both states collect a name and compare it at its delimiter. Only "script" switches
        // level; after `<scripts>` the scan stays in esc.
        if (ends_tag_name(c)) {
          const bool is_script = buf == "script";
          if (st == St::dbl_start) {
            st = is_script ? St::dbl : St::esc;
          } else {
            st = is_script ? St::esc : St::dbl;
          }
          ++i;
        } else if (is_alpha(c)) {
          buf.push_back(lower(c));
          ++i;
        } else {
          st = st == St::dbl_start ? St::esc : St::dbl;
        }
        break;
      case St::dbl:
      case St::dbl_dash:
      case St::dbl_dash_dash:
        if (c == '-') {
          st = st == St::dbl ? St::dbl_dash : St::dbl_dash_dash;
        } else if (c == '<') {
          st = St::dbl_lt;
        } else if (c == '>' && st == St::dbl_dash_dash) {
          // "-->" drops both levels at once, back to plain script data.
          st = St::data;
        } else {
          st = St::dbl;
        }
        ++i;
        break;
      case St::dbl_lt:
        if (c == '/') {
          buf.clear();
          st = St::dbl_end;
          ++i;
        } else {
          st = St::dbl;
        }
        break;
    }
  }
  return std::nullopt;
}

// Markup inside these elements is plain text, so a `<script>` written in a textarea is not
// collected. Names are in lower case, as read_tag delivers them.
constexpr std::array kRawTextElements = {
    std::string_view("style"),   std::string_view("xmp"),      std::string_view("iframe"),
    std::string_view("noembed"), std::string_view("noframes"), std::string_view("noscript"),
    std::string_view("textarea"), std::string_view("title"),
};

bool is_raw_text(std::string_view name) {
  for (auto raw : kRawTextElements) {
    if (name == raw) return true;
  }
  return false;
}

bool is_foreign_root(std::string_view name) { return name == "svg" || name == "math"; }

}  // namespace

std::expected<std::vector<std::string>, std::string> inline_scripts(std::string_view html) {
  // Owns the bytes that every view and offset below refers to. Offsets in errors count in this
  // copy: for "a\r\n<script>" the reported offset is 2, not 3.
  const std::string doc = normalise_newlines(html);
  const std::string_view s = doc;
  const std::size_t n = s.size();
  std::vector<std::string> scripts;
  // Number of svg and math elements now open; stray end tags cannot take it below zero.
  int foreign_depth = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t lt = s.find('<', i);
    // A '<' as the last character is text, and the check keeps s[i] below in range.
    if (lt == npos || lt + 1 >= n) break;
    i = lt + 1;
    const char c = s[i];
    // Must come before the plain '!' case, which would end `<!-- a > b -->` at its first '>'.
    if (s.substr(i, 3) == "!--") {
      const std::size_t end = comment_end(s, i + 3);
      if (end == npos) break;
      i = end;
    } else if (c == '!' || c == '?') {
      // Doctype, CDATA outside foreign content, processing instruction: all
      // end at the first '>'.
      const std::size_t gt = s.find('>', i);
      if (gt == npos) break;
      i = gt + 1;
    } else if (c == '/') {
      if (i + 1 >= n) break;
      if (is_alpha(s[i + 1])) {
        const auto tag = read_tag(s, i + 1);
        if (!tag) break;
        if (foreign_depth > 0 && is_foreign_root(tag->name)) --foreign_depth;
        i = tag->next;
      } else if (s[i + 1] == '>') {
        i += 2;
      } else {
        const std::size_t gt = s.find('>', i);
        if (gt == npos) break;
        i = gt + 1;
      }
    } else if (is_alpha(c)) {
      auto tag = read_tag(s, i);
      if (!tag) break;
      i = tag->next;
      if (tag->name == "script") {
        // Checked before src, so even an external script is refused here.
        if (foreign_depth > 0) {
          return std::unexpected(std::format(
              "a <script> element inside SVG or MathML content (offset {}) cannot be hashed reliably", lt));
        }
        // A self-closing slash is ignored for script: `<script/>` still opens an element that
        // needs its end tag.
        const auto end = find_script_end(s, i);
        if (!end) {
          return std::unexpected(std::format("the <script> element at offset {} is never closed", lt));
        }
        // The type attribute plays no part, and an empty element adds an empty string.
        if (!tag->has_src) scripts.push_back(script_text(s.substr(i, end->text_end - i)));
        i = end->next;
      } else if (tag->name == "plaintext" && foreign_depth == 0) {
        break;  // the rest of the document is text
      } else if (is_raw_text(tag->name) && foreign_depth == 0) {
        // Skipped only outside SVG and MathML, where names such as title and style are ordinary
        // elements and a script after them must still be noticed.
        const std::size_t end = skip_raw_text(s, i, tag->name);
        if (end == npos) break;
        i = end;
      } else if (is_foreign_root(tag->name) && !tag->self_closing) {
        // `<svg/>` opens nothing and so is not counted; nested roots each add one and need their
        // own end tag.
        ++foreign_depth;
      }
    }
  }
  return scripts;
}

}  // namespace pack_assets
