#pragma once
// The Parakeet engine of the test worker: the real ParakeetEngine over a
// catalogue whose one model is the generated stand-in (tests/parakeet/
// make_standin.py, plain FP32 files), so that the real engine and ONNX
// Runtime run inside the real sandbox without downloaded weights.
//
// The catalogue entry takes its exact file sizes from the generated fixture
// folder (PARAKEET_STANDIN_DIR); a test installs a copy of that folder as
// <model directory>/parakeet/<kStandinModel>. Everything else is what the
// production worker does: the restriction comes first, the same fixed
// start-up texts leave the worker, the text is given untrimmed, without a
// confidence and never partial.
#include <filesystem>
#include <optional>
#include <string_view>

#include "parakeet_engine/catalogue.h"

namespace transcription_test {

inline constexpr std::string_view kStandinModel = "parakeet-standin-fp32";

// The generated stand-in files.
inline std::filesystem::path standin_fixture() { return PARAKEET_STANDIN_DIR; }

// The one-entry catalogue; nullopt when the fixture folder is incomplete.
std::optional<app_lib::parakeet_engine::ModelSpec> standin_spec();

}  // namespace transcription_test
