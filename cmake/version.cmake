# One version for the whole application: the project's. The front end's
# package must carry the same one, or configuring fails.
file(READ ${PROJECT_SOURCE_DIR}/frontend/package.json _fennelstow_package_json)
string(JSON _fennelstow_frontend_version ERROR_VARIABLE _fennelstow_json_error GET "${_fennelstow_package_json}" version)
if(_fennelstow_json_error)
  message(FATAL_ERROR "frontend/package.json has no readable \"version\": ${_fennelstow_json_error}")
endif()
if(NOT _fennelstow_frontend_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "frontend/package.json is at version ${_fennelstow_frontend_version}, the project at "
                      "${PROJECT_VERSION}: set both to the same version")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/frontend/package.json)

set(FENNELSTOW_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${FENNELSTOW_GENERATED_DIR}/common/version.h @ONLY)
