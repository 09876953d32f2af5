/*
 * Reduces a deploy log to bytes that can be hashed, verifies them, and works out what the log
 * leaves running. check_compose_manager serialises the actions, hashes them and compares the
 * digest with the claimed hash and the quote's report data before it looks at any manager image.
 * running_services verifies nothing itself, so a caller that needs a verified log must first pass
 * the same actions through the check. Both read entries through helpers that treat a wrongly typed
 * member as absent. Entry positions serve as the clock: redeployed_after compares them to tell
 * which start came later.
 */
#include "summary/nearai/evidence/deploy_log.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <format>

#include "common/codecs.h"
#include "summary/nearai/evidence/hex.h"

namespace app_lib::summary::nearai::evidence {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_string(std::string_view text, std::string& out) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[(c >> 4) & 0xF];
          out += kHexDigits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest digits that read back to the same double, laid out as a
// fraction for moderate magnitudes and with an exponent beyond them; never
// a bare integer, so a float stays visibly a float.
void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    // The strict reader never yields one; null keeps the output JSON.
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so the sign has to come from signbit.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest scientific form of a double needs at most 24 characters, so to_chars cannot run
  // out of room and its error code is not read.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, written.ptr);
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e_at + 1);
  // from_chars takes a minus sign but no plus; with the plus left on, "+02" would fail to parse
  // and the exponent would stay 0.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  // 100.0 has digits "1", kk 3 and k 2, so two zeros are appended before ".0". 1e16 has kk 17 and
  // falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so two of them go in
    // front.
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and is written
    // 1e-6 below.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class Json>
void write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: write_double(value.template get<double>(), out); return;
    case nlohmann::json::value_t::string: write_string(value.template get_ref<const std::string&>(), out); return;
    case nlohmann::json::value_t::binary: out += "null"; return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_canonical(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // ordered_json iterates in insertion order, so members are sorted here; otherwise the same
      // object could hash differently. The views and pointers refer into `value`, which outlives
      // them, and string_view compares bytes as unsigned.
      std::vector<std::pair<std::string_view, const Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::ranges::stable_sort(members, {}, &std::pair<std::string_view, const Json*>::first);
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_canonical(*member, out);
      }
      out += '}';
      return;
    }
  }
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The pointer refers into `entry`, so it is valid only while the entry lives unchanged. Null
// covers a non-object entry, a missing member and a member that is not a string.
const std::string* string_member(const nlohmann::ordered_json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Elements that are not strings are dropped. A missing list and an empty one look alike to the
// replay, which takes both to mean the whole file.
std::vector<std::string> service_names(const nlohmann::ordered_json& entry) {
  std::vector<std::string> names;
  if (!entry.is_object()) return names;
  const auto found = entry.find("services");
  if (found == entry.end() || !found->is_array()) return names;
  for (const auto& name : *found) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

void canonical_json(const nlohmann::ordered_json& value, std::string& out) { write_canonical(value, out); }
void canonical_json(const nlohmann::json& value, std::string& out) { write_canonical(value, out); }

// Scans the raw text without parsing it, so an image counts wherever it appears, comments
// included.
std::vector<std::string> measured_manager_images(std::string_view app_compose) {
  std::vector<std::string> images;
  std::size_t at = 0;
  while ((at = app_compose.find(kManagerImagePrefix, at)) != std::string_view::npos) {
    const std::size_t digits_at = at + kManagerImagePrefix.size();
    std::size_t end = digits_at;
    while (end < app_compose.size() && common::hex_digit(app_compose[end]) >= 0) ++end;
    // The run of hex digits must be exactly 64 long: a run of 65 is rejected, not cut down to 64.
    if (end - digits_at == 64) images.emplace_back(app_compose.substr(at, end - at));
    at = digits_at;
  }
  // unique removes only adjacent equals, so the sort must come first.
  std::ranges::sort(images);
  const auto duplicates = std::ranges::unique(images);
  images.erase(duplicates.begin(), duplicates.end());
  return images;
}

std::expected<DeployLogCheck, std::string> check_compose_manager(std::span<const nlohmann::ordered_json> actions,
                                                                 std::string_view actions_hash,
                                                                 std::string_view log_nonce,
                                                                 std::span<const std::uint8_t> manager_report_data,
                                                                 std::span<const std::uint8_t> nonce,
                                                                 std::span<const std::string> measured_images) {
  // The hash covers the whole array, brackets and commas included; an empty log hashes "[]".
  std::string canonical = "[";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) canonical += ',';
    canonical_json(actions[i], canonical);
  }
  canonical += ']';
  const auto digest = sha256(canonical);

  const auto claimed = decode_fixed<32>("actions hash", actions_hash);
  if (!claimed) return std::unexpected(claimed.error());
  // Comparing decoded bytes makes the letter case and "0x" prefix of the claimed hash irrelevant.
  if (*claimed != digest) return std::unexpected("The deploy log does not match its hash");

  const auto answered = decode_fixed<32>("deploy log nonce", log_nonce);
  if (!answered) return std::unexpected(answered.error());
  if (!std::ranges::equal(*answered, nonce)) return std::unexpected("The deploy log was not produced for this request");

  // Report data is the 32 digest bytes followed by the 32 nonce bytes. The size test must stay
  // first, because first(32) and subspan(32) require that many bytes.
  const bool bound = manager_report_data.size() == 64 && std::ranges::equal(manager_report_data.first(32), digest) &&
                     std::ranges::equal(manager_report_data.subspan(32), nonce);
  if (!bound) return std::unexpected("The deploy log is not bound to its quote");

  std::vector<const std::string*> images;
  for (const auto& entry : actions) {
    const std::string* action = string_member(entry, "action");
    if (action == nullptr || *action != "compose_manager_started") continue;
    if (const std::string* image = string_member(entry, "image")) images.push_back(image);
  }
  if (images.empty()) return std::unexpected("The deploy log does not record the deploy manager starting");
  // Every recorded start must carry the prefix, not just the last, so one foreign image fails the
  // whole log.
  for (const std::string* image : images) {
    if (!image->starts_with(kManagerImagePrefix)) {
      return std::unexpected(std::format("An unexpected deploy manager ran: {}", *image));
    }
  }
  // Images are in log order, so back() is the latest start. An unmeasured one is no error; it only
  // clears the flag in the result.
  const bool measured = std::ranges::find(measured_images, *images.back()) != measured_images.end();
  return DeployLogCheck{actions.size(), measured};
}

// For example, a whole-file start of a.yml at 0, a start of its service web at 1 and a stop of web
// at 2 leave a.yml in by_file with web in `stopped`, and nothing in by_service.
Running running_services(std::span<const nlohmann::ordered_json> actions) {
  Running running;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& entry = actions[i];
    const std::string* action = string_member(entry, "action");
    if (action == nullptr) continue;
    const auto services = service_names(entry);
    const std::string* file = string_member(entry, "file");
    const std::optional<std::string_view> file_name =
        file == nullptr ? std::nullopt : std::optional<std::string_view>(*file);
    if (*action == "compose_up") {
      const std::string* commit = string_member(entry, "commit");
      const std::string* file_sha256 = string_member(entry, "file_sha256");
      if (file == nullptr || commit == nullptr || file_sha256 == nullptr) {
        // Something started, but from an unknown revision, so earlier records for these services
        // or this file can no longer be relied on and are dropped.
        forget(running, services, file_name);
        continue;
      }
      const Deployment deployment{*commit, *file, *file_sha256};
      if (!services.empty()) {
        // A later start of the same name replaces the earlier one. Whole-file records stay as they
        // are, and the larger index shows that this start is newer.
        for (const auto& name : services) running.by_service.insert_or_assign(name, std::pair{i, deployment});
        continue;
      }
      // A whole-file start supersedes single starts from that file, and the fresh record begins
      // with nothing stopped.
      std::erase_if(running.by_service, [&](const auto& item) { return item.second.second.file == *file; });
      running.by_file.insert_or_assign(*file, WholeFile{deployment, i, {}});
    } else if (*action == "compose_down") {
      forget(running, services, file_name);
    }
  }
  return running;
}

// Names take precedence: when there are any, `file` is ignored. With neither names nor file
// nothing changes. `file` must not view text owned by `running`, since it is read again after
// entries are erased.
void forget(Running& running, std::span<const std::string> services, std::optional<std::string_view> file) {
  if (!services.empty()) {
    for (const auto& name : services) {
      running.by_service.erase(name);
      for (auto& [_, whole] : running.by_file) whole.stopped.insert(name);
    }
    return;
  }
  if (!file) return;
  std::erase_if(running.by_service, [&](const auto& item) { return item.second.second.file == *file; });
  if (const auto found = running.by_file.find(std::string(*file)); found != running.by_file.end()) {
    running.by_file.erase(found);
  }
}

// With the whole file at index 4, a service started at 7 is appended and one started at 2 is not.
// Services from other files count too, and existing content of `names` is kept.
void redeployed_after(const Running& running, const WholeFile& whole_file, std::vector<std::string>& names) {
  for (const auto& [name, started] : running.by_service) {
    if (started.first > whole_file.index) names.push_back(name);
  }
}

}  // namespace app_lib::summary::nearai::evidence
