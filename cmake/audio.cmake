# Audio capture, processing and metering: libebur128 for the loudness meter.
pkg_check_modules(FENNELSTOW_EBUR128 REQUIRED IMPORTED_TARGET GLOBAL libebur128)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_EBUR128)
# The audio device layer's PulseAudio back end (src/audio/host/): libpulse
# with its threaded main loop; PipeWire's PulseAudio server speaks it too.
pkg_check_modules(FENNELSTOW_LIBPULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_LIBPULSE)
# The resampler, filter and normaliser run for every microphone sample in
# real time: optimised even in debug (and sanitizer) builds, which otherwise
# fall behind the audio they record.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/audio/primitives/sinc_resampler.cpp
                            ${PROJECT_SOURCE_DIR}/src/audio/audio_processing.cpp
                            PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O2>")
