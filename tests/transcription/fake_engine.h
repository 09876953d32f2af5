#pragma once
// The stand-in speech engine of the test worker. The first sample of a
// request selects what it does (see Op); any other request is echoed as
// "n=<samples> sum=<sum of samples, 3 decimals>". Under "localWhisper" it
// answers as Whisper does (a confidence, partial below 15 s); under
// "parakeet" without a confidence and never partial.
//
// Models: "missing" fails to load, "slow-load" takes 10 s to load; under
// "parakeet" the engine creates its "parakeet" folder as the real one does.
#include "confidential/speech_worker.h"

namespace transcription_test {

enum class Op : int {
  fail = 2,         // engine error "Fake engine failure"
  sleep = 3,        // sleeps audio[1] seconds, then echoes
  die = 4,          // the process ends with status 3 mid-request
  unicode = 5,      // text with quotes, a backslash, a line feed and non-ASCII
  blank = 6,        // text of white space only
  probe = 7,        // tries the sandbox: "socket=.. create=.. mkdir=.. fork=.. exec=.. read=.."
  confidence = 8,   // confidence audio[1]
  language = 9,     // text: the language, or "(none)"
  word = 11,        // text " w<audio[1]> " (padded with spaces)
};

inline constexpr std::string_view kUnicodeText = "Gr\xC3\xBC\xC3\x9F" "e \"quoted\" \\ line\nfeed \xE2\x9C\x93";

app_lib::confidential::speech_worker::EngineFactory fake_engines();

}  // namespace transcription_test
