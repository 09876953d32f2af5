// The strict JSON reader and its typed getters.
#include <cmath>
#include <cstring>

#include "common/json.h"
#include "fuzz_support.h"

namespace {

using app_lib::common::parse_strict;
using nlohmann::ordered_json;
namespace common = app_lib::common;

// Runs one value through the typed getters and compares their answers with each other and with the
// value's own JSON type. The form "!a || b" reads as "if a accepted, b must hold", so a getter
// that refused passes its line.
void check_getters(const ordered_json& value) {
  const auto u8 = common::get_u8(value);
  const auto u32 = common::get_u32(value);
  const auto i32 = common::get_i32(value);
  const auto u64 = common::get_u64(value);
  const auto i64 = common::get_i64(value);
  const auto f32 = common::get_f32(value);
  const auto f64 = common::get_f64(value);
  const auto flag = common::get_bool(value);
  const auto text = common::get_string(value);
  const auto view = common::get_string_view(value);
  // Accepting must carry over to the wider type with the same number: 200 taken as u8 must be 200
  // as u32 and, by the next line, as u64.
  fuzz::require(!u8 || (u32 && *u32 == *u8), "u8 accepted but u32 refused or differs");
  fuzz::require(!u32 || (u64 && *u64 == *u32), "u32 accepted but u64 refused or differs");
  fuzz::require(!i32 || (i64 && *i64 == *i32), "i32 accepted but i64 refused or differs");
  fuzz::require(!(u64 || i64) || value.is_number_integer(), "an integer getter took a non-integer");
  // This holds both ways. Integers count as numbers in the JSON library, so f64 must take them
  // too.
  fuzz::require(bool(f64) == value.is_number(), "f64 disagrees with is_number");
  fuzz::require(!f32 || !std::isnan(*f32), "f32 gave NaN");
  // Infinity is let through above and skipped here; only finite floats must survive being written
  // in shortest form and narrowed back.
  if (f32 && std::isfinite(*f32)) {
    fuzz::require(common::narrow_to_f32(common::f32_shortest(*f32)) == *f32, "f32_shortest does not read back");
  }
  fuzz::require(bool(flag) == value.is_boolean(), "bool getter disagrees with is_boolean");
  fuzz::require(bool(text) == value.is_string() && bool(view) == value.is_string(), "string getters disagree");
  // The line above has already made text and view agree, so view holds a value whenever text does.
  if (text) fuzz::require(*text == *view, "string and view differ");
  // A null pointer stands for a getter that accepted, since there is no error to look at then.
  for (const auto* error : {u8 ? nullptr : &u8.error(), u32 ? nullptr : &u32.error(), f64 ? nullptr : &f64.error(),
                            flag ? nullptr : &flag.error()}) {
    fuzz::require(error == nullptr || !error->empty(), "an empty error text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, input] = fuzz::steer(data, size);
  common::StrictOptions options;
  // The low six bits give a depth from 1 to 64. Bit 0x40 does not affect that remainder, so a
  // control byte of 0x45 means depth 6 with the repeat rule on.
  options.max_depth = 1 + control % 64;
  if (control & 0x40) options.refuse_repeat = [](auto path, std::string_view name) { return path.empty() && name == "a"; };
  auto parsed = parse_strict(input, options);
  if (!parsed) {
    fuzz::require(parsed.error().find(" at line ") != std::string::npos, "a reader error without its position");
    return 0;
  }
  check_getters(*parsed);
  // Goes one level down only: the elements of an array or the values of an object.
  if (parsed->is_structured()) {
    for (const auto& item : *parsed) check_getters(item);
  }
  // What the reader accepted, written compactly, reads back the same.
  const std::string written = common::dump_compact(*parsed);
  // The depth limit is carried over because the written form nests as deeply as the input did; the
  // repeat rule is left at its default.
  common::StrictOptions again;
  again.max_depth = options.max_depth;
  auto reread = parse_strict(written, again);
  // fail() never returns, so reread holds a value on the lines below.
  if (!reread) fuzz::fail("the compact form of an accepted document does not read back");
  fuzz::require(*reread == *parsed, "the compact form reads back different");
  fuzz::require(common::dump_compact(*reread) == written, "writing twice differs");
  // The same document with its keys sorted by the library's default map. The text is discarded;
  // writing it only has to complete.
  const nlohmann::json unordered = *parsed;
  (void)common::dump_compact(unordered);
  return 0;
}
