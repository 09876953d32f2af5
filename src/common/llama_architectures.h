#pragma once
// The model architectures the installed libllama loads as a notes model,
// sorted: its own name table, read from the library when the application is
// built (tools/llama_architectures).
#include <span>
#include <string_view>

namespace app_lib::common {

std::span<const std::string_view> llama_architectures() noexcept;

}  // namespace app_lib::common
