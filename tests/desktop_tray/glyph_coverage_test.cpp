// Every character the tray's menu and the window's page can show has a font
// in this system's fontconfig (the build root's, where the application runs
// from it): read from the sources themselves, so a new label is checked the
// day it is written. Emoji need a colour emoji font, which a plain system
// lacks.
#include <fontconfig/fontconfig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <format>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = PROJECT_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hex_digits(const std::string& text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Characters that draw nothing of their own (joiners, variation selectors,
// direction marks, tags) and private-use ones (the page's own inner
// markers, never shown): no font needs a glyph for them.
bool draws_nothing(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// Every non-ASCII character of a source file: written as UTF-8, or as a
// \uXXXX, \UXXXXXXXX or \u{X…} escape.
std::set<char32_t> characters_of(const std::string& text) {
  std::set<char32_t> found;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      const bool wide = text[i + 1] == 'U';
      std::size_t start = i + 2, count = wide ? 8 : 4;
      if (!wide && start < text.size() && text[start] == '{') {
        const auto end = text.find('}', start);
        if (end != std::string::npos && end - start - 1 >= 1 && end - start - 1 <= 6 &&
            hex_digits(text, start + 1, end - start - 1)) {
          found.insert(static_cast<char32_t>(std::stoul(text.substr(start + 1, end - start - 1), nullptr, 16)));
          i = end + 1;
          continue;
        }
      } else if (hex_digits(text, start, count)) {
        found.insert(static_cast<char32_t>(std::stoul(text.substr(start, count), nullptr, 16)));
        i = start + count;
        continue;
      }
      i += 2;
      continue;
    }
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    char32_t c = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : byte & 0x1F;
    for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
    found.insert(c);
    i += length;
  }
  std::erase_if(found, [](char32_t c) { return c < 0x80 || draws_nothing(c); });
  return found;
}

// Where each character is used, over the files below `folder` ending in one
// of `extensions`.
void collect(const fs::path& folder, const std::vector<std::string>& extensions,
             std::map<char32_t, std::string>& used) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) continue;
    for (char32_t c : characters_of(read_file(entry.path()))) {
      used.emplace(c, fs::relative(entry.path(), kSource).string());
    }
  }
}

bool some_font_has(char32_t c) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* charset = FcCharSetCreate();
  FcCharSetAddChar(charset, static_cast<FcChar32>(c));
  FcPatternAddCharSet(pattern, FC_CHARSET, charset);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
  const bool any = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcCharSetDestroy(charset);
  FcPatternDestroy(pattern);
  return any;
}

TEST(GlyphCoverage, TheTrayLabelsIncludeItsEmojiAndEachHasAFont) {
  ASSERT_TRUE(FcInit());
  std::map<char32_t, std::string> used;
  collect(kSource / "src" / "tray", {".cpp", ".h"}, used);
  // The tray's start-up and download labels: what this test is for.
  ASSERT_TRUE(used.contains(0x1F504)) << "🔄 no longer in the tray's labels";
  ASSERT_TRUE(used.contains(0x23F3)) << "⏳ no longer in the tray's labels";
  for (const auto& [c, where] : used) {
    EXPECT_TRUE(some_font_has(c)) << std::format("U+{:04X} (in {}) has no font", static_cast<std::uint32_t>(c), where);
  }
}

TEST(GlyphCoverage, EveryCharacterOfTheWindowsPagesAndMenusHasAFont) {
  ASSERT_TRUE(FcInit());
  std::map<char32_t, std::string> used;
  collect(kSource / "frontend" / "src", {".ts", ".tsx", ".css", ".html"}, used);
  collect(kSource / "src" / "shell", {".cpp", ".h"}, used);
  for (const auto& [c, where] : used) {
    EXPECT_TRUE(some_font_has(c)) << std::format("U+{:04X} (in {}) has no font", static_cast<std::uint32_t>(c), where);
  }
}

}  // namespace
