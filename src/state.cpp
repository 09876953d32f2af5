/*
 * Defines the two process-wide quit flags; both start out false.
 */
#include "state.h"

namespace app_lib {

std::atomic<bool> QUIT_CONFIRMED{false};
std::atomic<bool> ASKING{false};

}  // namespace app_lib
