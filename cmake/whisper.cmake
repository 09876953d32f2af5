# whisper module: libraries, targets and fixtures it needs beyond app_lib.
# whisper.cpp from the system (libwhisper-dev) over Debian's ggml, whose CPU
# back ends are loaded at run time (ggml_backend_load_all).
pkg_check_modules(WHISPER REQUIRED IMPORTED_TARGET whisper)
pkg_check_modules(GGML REQUIRED IMPORTED_TARGET ggml)
target_link_libraries(app_lib PUBLIC PkgConfig::WHISPER PkgConfig::GGML)
