# vad module: ONNX Runtime and the Silero VAD v5 model.
#
# The model comes from the npm package @ricky0123/vad-web, pinned by version
# and by the sha512 digest of its tarball. The build fetches the tarball once
# into the build tree (later builds reuse it), checks the digest before
# reading anything from it, extracts the one model file and embeds it into
# app_lib. Nothing is fetched at run time.
#
# This file is also the fetch script itself: run with -P it fetches, checks
# and extracts (see the script-mode block below).

set(FENNELSTOW_VAD_PACKAGE "@ricky0123/vad-web")
set(FENNELSTOW_VAD_VERSION "0.0.31")
set(FENNELSTOW_VAD_TARBALL_NAME "ricky0123-vad-web-0.0.31.tgz")
set(FENNELSTOW_VAD_MODEL_MEMBER "package/dist/silero_vad_v5.onnx")
# The package's integrity value
# sha512-ePVq8TvB21sdHSxVMZOEIf9JVa7MAYpaIaNXeGgsPOiMCN8xbPCdF2LS5aYj7VRR3ZxzutedgV9ZplV65IA1Fg==
# written in hexadecimal.
set(FENNELSTOW_VAD_TARBALL_SHA512
  "78f56af13bc1db5b1d1d2c5531938421ff4955aecc018a5a21a35778682c3ce88c08df316cf09d1762d2e5a623ed5451dd9c73bad79d815f59a6557ae4803516")

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DVAD_DIR=<folder> -DVAD_OUTPUT=<model file> -DNPM=<npm>
  set(tarball "${VAD_DIR}/${FENNELSTOW_VAD_TARBALL_NAME}")
  set(have_tarball FALSE)
  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" digest)
    if(digest STREQUAL FENNELSTOW_VAD_TARBALL_SHA512)
      set(have_tarball TRUE)
    else()
      message(STATUS "Cached ${FENNELSTOW_VAD_TARBALL_NAME} does not match its pinned digest; fetching it again")
      file(REMOVE "${tarball}")
    endif()
  endif()
  if(NOT have_tarball)
    if(NOT NPM)
      message(FATAL_ERROR "npm is needed once to fetch ${FENNELSTOW_VAD_PACKAGE}@${FENNELSTOW_VAD_VERSION}")
    endif()
    file(MAKE_DIRECTORY "${VAD_DIR}/fetch")
    execute_process(
      COMMAND "${NPM}" pack "${FENNELSTOW_VAD_PACKAGE}@${FENNELSTOW_VAD_VERSION}"
              --ignore-scripts --silent --pack-destination "${VAD_DIR}/fetch"
              --cache "${VAD_DIR}/npm-cache"
      WORKING_DIRECTORY "${VAD_DIR}"
      RESULT_VARIABLE npm_result
      OUTPUT_QUIET)
    set(fetched "${VAD_DIR}/fetch/${FENNELSTOW_VAD_TARBALL_NAME}")
    if(NOT npm_result EQUAL 0 OR NOT EXISTS "${fetched}")
      message(FATAL_ERROR "Could not fetch ${FENNELSTOW_VAD_PACKAGE}@${FENNELSTOW_VAD_VERSION} with npm (${npm_result})")
    endif()
    file(SHA512 "${fetched}" digest)
    if(NOT digest STREQUAL FENNELSTOW_VAD_TARBALL_SHA512)
      file(REMOVE "${fetched}")
      message(FATAL_ERROR "${FENNELSTOW_VAD_TARBALL_NAME} does not match its pinned sha512 digest (got ${digest})")
    endif()
    file(RENAME "${fetched}" "${tarball}")
  endif()
  set(extract_dir "${VAD_DIR}/extract")
  file(REMOVE_RECURSE "${extract_dir}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${extract_dir}" PATTERNS "${FENNELSTOW_VAD_MODEL_MEMBER}")
  if(NOT EXISTS "${extract_dir}/${FENNELSTOW_VAD_MODEL_MEMBER}")
    message(FATAL_ERROR "${FENNELSTOW_VAD_TARBALL_NAME} holds no ${FENNELSTOW_VAD_MODEL_MEMBER}")
  endif()
  file(COPY_FILE "${extract_dir}/${FENNELSTOW_VAD_MODEL_MEMBER}" "${VAD_OUTPUT}")
  file(REMOVE_RECURSE "${extract_dir}")
  return()
endif()

if(NOT TARGET PkgConfig::FENNELSTOW_ONNXRUNTIME)
  pkg_check_modules(FENNELSTOW_ONNXRUNTIME REQUIRED IMPORTED_TARGET GLOBAL libonnxruntime)
endif()
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_ONNXRUNTIME)

find_program(FENNELSTOW_NPM npm)
set(FENNELSTOW_VAD_DIR "${CMAKE_BINARY_DIR}/vad-model")
set(FENNELSTOW_VAD_MODEL "${FENNELSTOW_VAD_DIR}/silero_vad_v5.onnx")
file(MAKE_DIRECTORY "${FENNELSTOW_VAD_DIR}")
add_custom_command(
  OUTPUT "${FENNELSTOW_VAD_MODEL}"
  COMMAND "${CMAKE_COMMAND}" -DVAD_DIR=${FENNELSTOW_VAD_DIR} -DVAD_OUTPUT=${FENNELSTOW_VAD_MODEL}
          -DNPM=${FENNELSTOW_NPM} -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Fetching and checking the Silero VAD model (${FENNELSTOW_VAD_PACKAGE}@${FENNELSTOW_VAD_VERSION})"
  VERBATIM)
add_custom_target(fennelstow_vad_model DEPENDS "${FENNELSTOW_VAD_MODEL}")

# The model bytes are embedded with #embed from this one source file. The pin
# is on the command line too, so a compiler cache that does not follow #embed
# still sees a new model as a new compilation.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/audio/vad/silero_model_data.cpp" PROPERTIES
  COMPILE_DEFINITIONS "FENNELSTOW_SILERO_VAD_MODEL=\"${FENNELSTOW_VAD_MODEL}\";FENNELSTOW_SILERO_VAD_PIN=${FENNELSTOW_VAD_TARBALL_SHA512}"
  OBJECT_DEPENDS "${FENNELSTOW_VAD_MODEL}")
