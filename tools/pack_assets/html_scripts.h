#pragma once
// Inline scripts of an HTML document, found the way a browser's parser finds
// them, so that their hashes match what the browser checks against the page's
// content-security policy.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pack_assets {

// The text of every <script> element without a src attribute, in document
// order, as the parser hands it over: CR LF and lone CR become LF, NUL becomes
// U+FFFD, character references stay as written. Refuses what it cannot judge
// reliably (a script inside SVG or MathML, a script element that never ends),
// so that a page never ships with a hash that differs from the browser's.
std::expected<std::vector<std::string>, std::string> inline_scripts(std::string_view html);

}  // namespace pack_assets
