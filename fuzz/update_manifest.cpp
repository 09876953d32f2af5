// The update manifest and the minisign files it leads to: the manifest
// reader, the signature file reader (text and base64 forms) and the
// public-key reader. The first byte picks the reader.
#include "fuzz_support.h"
#include "updates/manifest.h"
#include "updates/minisign_format.h"

namespace updates = app_lib::updates;
namespace ms = app_lib::updates::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, rest] = fuzz::steer(data, size);
  switch (control % 4) {
    case 0: {
      auto release = updates::parse_manifest(rest);
      if (release) {
        fuzz::require(release->url.starts_with("https://"), "an accepted download address that is not https");
        fuzz::require(release->raw.is_object(), "an accepted manifest that is not an object");
      }
      auto newer = updates::newer_release(rest, "0.1.2");
      fuzz::require(newer.has_value() == release.has_value(), "the newer check disagrees with the reader");
      break;
    }
    case 1: {
      auto signature = ms::parse_signature_file(rest);
      if (signature) fuzz::require(rest.size() <= ms::kMaxFileBytes, "an accepted signature file above the cap");
      break;
    }
    case 2:
      (void)ms::parse_signature_base64(rest);
      break;
    default: {
      auto key = ms::parse_public_key_file(rest);
      if (key) fuzz::require(ms::key_id_text(key->key_id).size() == 16, "a key id that is not 16 hex digits");
      (void)ms::parse_public_key_base64(rest);
      break;
    }
  }
  return 0;
}
