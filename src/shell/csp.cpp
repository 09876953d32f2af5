/*
 * Builds the content-security-policy text for a page from a fixed list of directives.
 * Policy::create can widen that list by one hosted origin, which https_origin must accept before
 * the private constructor appends it. for_page then completes a copy of the list with the page's
 * hashes and joins it into one line, so a Policy stays the same from page to page.
 */
#include "shell/csp.h"

#include <algorithm>
#include <charconv>
#include <format>
#include <iterator>

namespace app_lib::shell::csp {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects lower-case text, as https_origin has already lowered it; a capital would be refused
// here. The limits are those of DNS: 253 characters in all, 63 to a label. A trailing or doubled
// dot leaves an empty label and fails.
bool valid_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Hashes are appended as given, with no quotes added, so the caller passes finished source
// expressions. Without hashes the directive is neither created nor changed.
void complete(std::vector<Directive>& directives, std::string_view name, std::span<const std::string_view> hashes) {
  if (hashes.empty()) return;
  auto it = std::ranges::find(directives, name, &Directive::name);
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    // push_back may have moved the elements, so the iterator is taken afresh.
    it = std::prev(directives.end());
  }
  if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

std::expected<std::string, std::string> https_origin(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(std::format("not an https origin (https://host[:port]): {:?}", text));
  };
  std::string origin;
  origin.reserve(text.size());
  for (char c : text) origin.push_back(ascii_lower(c));
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return refuse();
  std::string_view authority = std::string_view(origin).substr(scheme.size());
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars has to consume the whole port: "8443" passes, while "", "0443", "65536" and
    // "443/x" are refused.
    if (port.empty() || port.front() == '0' || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return refuse();
    }
  }
  if (!valid_hostname(host)) return refuse();
  return origin;
}

// The page reaches the local model server, the profile service and every
// other endpoint only through the back end's commands, so it may connect to
// its own origin alone; a hosted API origin is added only when configured.
Policy::Policy()
    : directives_{
#define CSP_DIRECTIVE(name, ...) {name, {__VA_ARGS__}},
#include "shell/csp_directives.def"
#undef CSP_DIRECTIVE
      } {}

// Index 1 is connect-src, which ties this line to the order of entries in csp_directives.def.
Policy::Policy(std::string hosted_origin) : Policy() { directives_[1].sources.push_back(std::move(hosted_origin)); }

std::expected<Policy, std::string> Policy::create(std::string_view hosted_model_api_origin) {
  auto origin = https_origin(hosted_model_api_origin);
  if (!origin) return std::unexpected(origin.error());
  return Policy(std::move(*origin));
}

std::string Policy::for_page(std::span<const std::string_view> script_hashes,
                             std::span<const std::string_view> style_hashes) const {
  std::vector<Directive> directives = directives_;
  complete(directives, "script-src", script_hashes);
  complete(directives, "style-src", style_hashes);
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) {
      text += ' ';
      text += s;
    }
  }
  return text;
}

}  // namespace app_lib::shell::csp
