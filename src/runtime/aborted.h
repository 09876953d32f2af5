#pragma once
// Telling a cancelled wait from a failure after the fact.
#include <exception>

namespace app_lib::runtime {

// True when `error` is the abort that a cancelled wait ends with (false for
// none at all).
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace app_lib::runtime
