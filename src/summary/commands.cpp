/*
 * Defines the one SUMMARY_START_LOCK that the whole process shares.
 */
#include "summary/commands.h"

namespace app_lib::summary::commands {

runtime::AsyncMutex SUMMARY_START_LOCK;

}  // namespace app_lib::summary::commands
