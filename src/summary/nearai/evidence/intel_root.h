#pragma once
// The trust anchor of every Intel quote: Intel's production SGX root
// certificate, compiled in. Tests pass another root through the verifier's
// configuration; nothing at run time can replace this one.
#include <cstdint>
#include <span>
#include <string_view>

namespace app_lib::summary::nearai {

std::span<const std::uint8_t> intel_root_der();
inline constexpr std::string_view kIntelRootSha256 =
    "44a0196b2b99f889b8e149e95b807a350e7424964399e885a7cbb8ccfab674d3";

}  // namespace app_lib::summary::nearai
