/*
 * Applies two process-wide settings in turn, the core-size limit and then the non-dumpable flag;
 * an error from the second leaves the first in force.
 */
#include "confidential_security/dump_protection.h"

#include <sys/prctl.h>

namespace confidential_security {

std::expected<void, std::string> disable_process_dumps(SetResourceLimit set_limit) {
  const struct rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (set_limit(RLIMIT_CORE, &none) != 0) return std::unexpected(std::string(kDumpError));
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(std::string(kDumpError));
  return {};
}

}  // namespace confidential_security
