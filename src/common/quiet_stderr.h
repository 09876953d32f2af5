#pragma once
// Library start-up noise on standard error (ONNX Runtime's first session in a
// process prints hundreds of harmless "Schema error" lines): every such
// creation in the process goes through here, so that two of them never
// redirect descriptor 2 at once and leave it on /dev/null.
#include <functional>

namespace app_lib::common {

// Runs fn with descriptor 2 on /dev/null, one call at a time, until a call's
// fn returns true; after that fn runs as it is. Exceptions from fn pass
// through after standard error is restored.
void run_quiet_until_done(const std::function<bool()>& fn);

}  // namespace app_lib::common
