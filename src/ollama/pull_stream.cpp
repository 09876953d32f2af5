/*
 * Turns the raw bytes of a pull's progress stream into events. feed cuts the bytes at line feeds
 * and keeps an unfinished tail in pending_ between calls; line then decodes, trims and parses one
 * whole line and appends at most one progress and one error event. last_ carries over from line to
 * line, so a repeated percentage gives no event, and failed_ stops the reading for good.
 */
#include "ollama/pull_stream.h"

#include <algorithm>
#include <cmath>

#include "common/codecs.h"
#include "common/json.h"

namespace app_lib::ollama {

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the first continuation byte alone; later ones take 80 to BF. The raised lows
    // after E0 and F0 bar overlong forms, the lowered high after ED bars surrogates, and the one
    // after F4 bars code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    // On leaving the loop j counts the bytes accepted, lead byte included. For E2 82 41, need is
    // 2, 82 passes and 41 stops it at j = 2: one U+FFFD is written, i moves by 2, and 41 is read
    // afresh as "A".
    for (; j <= need && i + j < bytes.size(); ++j) {
      const unsigned char next = byte(i + j);
      const unsigned char lo = j == 1 ? low : 0x80;
      const unsigned char hi = j == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

std::optional<std::uint8_t> PullStream::percent(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // Clamped in double before the cast: a figure above 255 never reaches the
  // narrow type.
  const double figure = std::floor(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
  return static_cast<std::uint8_t>(std::clamp(figure, 0.0, 255.0));
}

namespace {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void PullStream::line(std::string_view raw, std::vector<PullEvent>& out) {
  const std::string decoded = decode_utf8_lossy(raw);
  const std::string_view text = common::trim_unicode(decoded);
  if (text.empty()) return;
  common::StrictOptions options;
  options.max_bytes = max_line_ + 16;
  options.refuse_repeat = [](auto, auto) { return false; };
  auto doc = common::parse_strict(text, options);
  if (!doc || !doc->is_object()) return;
  const auto completed = doc->find("completed");
  const auto total = doc->find("total");
  // A line without both figures skips to the error check, and a line may hold both kinds, progress
  // first. As last_ starts at 0, an opening 0 gives no event.
  if (completed != doc->end() && total != doc->end()) {
    auto c = non_negative_integer(*completed);
    auto t = non_negative_integer(*total);
    if (c && t) {
      if (auto figure = percent(*c, *t); figure && *figure != last_) {
        last_ = *figure;
        out.push_back({PullEvent::Kind::progress, *figure, {}});
      }
    }
  }
  if (const auto error = doc->find("error"); error != doc->end() && error->is_string()) {
    failed_ = true;
    out.push_back({PullEvent::Kind::error, 0, error->get<std::string>()});
  }
}

std::vector<PullEvent> PullStream::feed(std::string_view piece) {
  std::vector<PullEvent> out;
  // failed_ is tested again after each line, so lines behind an error in the same piece are
  // dropped too.
  while (!failed_ && !piece.empty()) {
    const std::size_t feed_at = piece.find('\n');
    const std::string_view part = piece.substr(0, feed_at);
    if (!skipping_) {
      // The limit is tested before appending, so pending_ never grows past it: with a limit of 10,
      // 6 bytes held and 5 new ones drop the line, while 4 new ones still fit.
      if (pending_.size() + part.size() > max_line_) {
        pending_.clear();
        skipping_ = true;
      } else {
        pending_.append(part);
      }
    }
    // The tail is already in pending_ here. A last line that never gets its line feed gives no
    // event.
    if (feed_at == std::string_view::npos) break;
    piece.remove_prefix(feed_at + 1);
    if (!skipping_) line(pending_, out);
    pending_.clear();
    skipping_ = false;
  }
  return out;
}

}  // namespace app_lib::ollama
