# parakeet module: libraries, targets and fixtures it needs beyond app_lib.

# The shared model download (src/common) hashes files with OpenSSL.
target_link_libraries(app_foundation PRIVATE OpenSSL::Crypto)

# ONNX Runtime (shared with the voice-activity detector) and PCRE2 for the
# detokeniser.
if(NOT TARGET PkgConfig::FENNELSTOW_ONNXRUNTIME)
  pkg_check_modules(FENNELSTOW_ONNXRUNTIME REQUIRED IMPORTED_TARGET GLOBAL libonnxruntime)
endif()
target_link_libraries(app_lib PUBLIC PkgConfig::FENNELSTOW_ONNXRUNTIME)
if(NOT TARGET PkgConfig::PCRE2)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
endif()
target_link_libraries(app_lib PRIVATE PkgConfig::PCRE2)

# Download hosts of the catalogue (paths are fixed in the code). The first
# model comes from a mirror host when one is named here; otherwise from the
# hub repository parakeet-tdt-0.6b-v3-onnx at the given revision.
set(FENNELSTOW_PARAKEET_V3_HOST "" CACHE STRING "https origin serving /models/parakeet-tdt-0.6b-v3-onnx (empty: the hub)")
set(FENNELSTOW_PARAKEET_V3_REVISION "main" CACHE STRING "hub revision of parakeet-tdt-0.6b-v3-onnx")
set(FENNELSTOW_PARAKEET_HUB "https://huggingface.co" CACHE STRING "public model hub origin")
set(FENNELSTOW_PARAKEET_HUB_ACCOUNT "istupakov" CACHE STRING "model hub account of the parakeet-tdt ONNX repositories")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/parakeet_engine/catalogue.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "FENNELSTOW_PARAKEET_V3_HOST=\"${FENNELSTOW_PARAKEET_V3_HOST}\""
  "FENNELSTOW_PARAKEET_V3_REVISION=\"${FENNELSTOW_PARAKEET_V3_REVISION}\""
  "FENNELSTOW_PARAKEET_HUB=\"${FENNELSTOW_PARAKEET_HUB}\""
  "FENNELSTOW_PARAKEET_HUB_ACCOUNT=\"${FENNELSTOW_PARAKEET_HUB_ACCOUNT}\"")
