#pragma once
// Shared by the tray tests: waiting for what the loop and the runtime do.
#include "support/eventually.h"

namespace desktop_tray_test {

using fennelstow_test::eventually;

}  // namespace desktop_tray_test
