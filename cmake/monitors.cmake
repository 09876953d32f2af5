# monitors module: libraries, targets and fixtures it needs beyond app_lib.
