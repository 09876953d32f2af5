#pragma once
// Process-wide guards of the note runs' starts.
#include "runtime/async_mutex.h"

namespace app_lib::summary::commands {

// Serialises the recording of a new note run against everything that must
// not overlap it: meeting deletion, transcript discard, the notebook lock
// and the update install. Lock order where several are taken: vault
// operation, then this, then the engine lifecycle lock.
extern runtime::AsyncMutex SUMMARY_START_LOCK;

}  // namespace app_lib::summary::commands
