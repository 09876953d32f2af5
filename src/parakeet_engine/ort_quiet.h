#pragma once
// ONNX Runtime's first session in a process prints several hundred harmless
// "Schema error" lines on stderr (Debian links the shared libonnx, whose
// operator schemas are registered twice). The first session creation runs
// with stderr pointed at /dev/null; later ones run as they are.
#include <functional>

namespace app_lib::parakeet_engine {

// Runs fn; the first call in the process runs with fd 2 on /dev/null.
// Exceptions from fn pass through after stderr is restored.
void run_quietly_once(const std::function<void()>& fn);

}  // namespace app_lib::parakeet_engine
