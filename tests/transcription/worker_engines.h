#pragma once
// The engines a transcription test executable serves when the tests start it
// as the protected speech worker. Each executable links exactly one
// definition: the fake engine (fake_engine.cpp) or the Parakeet engine over
// the generated stand-in model (parakeet_standin_engine.cpp).
#include "confidential/speech_worker.h"

namespace transcription_test {

app_lib::confidential::speech_worker::EngineFactory worker_engines();

}  // namespace transcription_test
