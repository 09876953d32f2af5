# The packaged front end: every file of the web front end's build output,
# Brotli-compressed at build time into a constant table linked into app_lib,
# with the script hashes its pages' content-security policy needs.
#
# Which folder is packaged:
#   - the front end's build output, when the build has the `frontend_dist`
#     target and FENNELSTOW_PACKAGE_FRONTEND is ON (the default);
#   - otherwise src/shell/placeholder_site, a small page that goes through the
#     same packer (builds without npm, or with the option OFF).

pkg_check_modules(FENNELSTOW_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(app_lib PUBLIC PkgConfig::FENNELSTOW_BROTLIDEC OpenSSL::Crypto)

add_subdirectory(${PROJECT_SOURCE_DIR}/tools/pack_assets ${CMAKE_BINARY_DIR}/tools/pack_assets)

option(FENNELSTOW_PACKAGE_FRONTEND
  "Package the built front end (target frontend_dist) rather than the placeholder page; without that target the placeholder is packaged either way"
  ON)

# Release builds supply the update manifest's address and their signing key;
# others keep the built-in endpoint and a placeholder key nobody can sign for.
set(FENNELSTOW_UPDATER_ENDPOINT "" CACHE STRING "Update manifest URL, https://<host>/latest.json (empty: built-in)")
set(FENNELSTOW_UPDATER_PUBKEY "" CACHE STRING "Release signing key: base64 of the minisign public-key file (empty: placeholder)")
set(_fennelstow_app_config ${PROJECT_SOURCE_DIR}/src/shell/app_config_tables.cpp)
if(FENNELSTOW_UPDATER_ENDPOINT)
  if(NOT FENNELSTOW_UPDATER_ENDPOINT MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/latest\\.json$")
    message(FATAL_ERROR "FENNELSTOW_UPDATER_ENDPOINT must be https://<host>/latest.json")
  endif()
  set_property(SOURCE ${_fennelstow_app_config} APPEND PROPERTY COMPILE_DEFINITIONS
    "FENNELSTOW_UPDATER_ENDPOINT=\"${FENNELSTOW_UPDATER_ENDPOINT}\"")
endif()
if(FENNELSTOW_UPDATER_PUBKEY)
  if(NOT FENNELSTOW_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "FENNELSTOW_UPDATER_PUBKEY must be base64 text")
  endif()
  set_property(SOURCE ${_fennelstow_app_config} APPEND PROPERTY COMPILE_DEFINITIONS
    "FENNELSTOW_UPDATER_PUBKEY=\"${FENNELSTOW_UPDATER_PUBKEY}\"")
endif()

# fennelstow_pack_assets(OUTPUT <file.cpp> INPUT <folder> NAMESPACE <ns> FUNCTION <name> [DEPENDS ...])
# Generates <file.cpp> defining `const app_lib::shell::assets::Table& <ns>::<name>()`.
# The packer's depfile lists every file and folder it read, so editing,
# adding or removing a file re-runs it.
function(fennelstow_pack_assets)
  cmake_parse_arguments(P "" "OUTPUT;INPUT;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${P_OUTPUT}
    COMMAND pack_assets --input ${P_INPUT} --output ${P_OUTPUT} --namespace ${P_NAMESPACE}
            --function ${P_FUNCTION} --depfile ${P_OUTPUT}.d
    DEPENDS pack_assets ${P_DEPENDS}
    DEPFILE ${P_OUTPUT}.d
    COMMENT "Packing front-end assets from ${P_INPUT}"
    VERBATIM)
endfunction()

# Runs once the whole project is configured, so the front end's target is
# seen whichever order the folders are added in.
function(fennelstow_package_front_end)
  if(FENNELSTOW_PACKAGE_FRONTEND AND TARGET frontend_dist)
    set(dir "${FRONTEND_DIST_DIR}")
    if(NOT dir)
      get_target_property(frontend_source frontend_dist SOURCE_DIR)
      get_directory_property(dir DIRECTORY ${frontend_source} DEFINITION FRONTEND_DIST_DIR)
    endif()
    if(NOT dir)
      set(dir ${CMAKE_BINARY_DIR}/frontend-dist)
    endif()
    set(depends frontend_dist ${FRONTEND_DIST_STAMP})
    message(STATUS "Packaged front end: ${dir}")
  else()
    set(dir ${PROJECT_SOURCE_DIR}/src/shell/placeholder_site)
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS ${dir}/*)
    message(STATUS "Packaged front end: the placeholder page (no frontend_dist target, or FENNELSTOW_PACKAGE_FRONTEND is OFF)")
  endif()

  set(generated ${CMAKE_BINARY_DIR}/generated/packaged_assets.cpp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
  fennelstow_pack_assets(OUTPUT ${generated} INPUT ${dir}
    NAMESPACE app_lib::shell::assets FUNCTION packaged_table DEPENDS ${depends})

  add_library(fennelstow_packaged_assets OBJECT ${generated})
  target_include_directories(fennelstow_packaged_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fennelstow_packaged_assets PRIVATE fennelstow_warnings)
  # Tests compare the packaged table with the folder it came from.
  set_target_properties(fennelstow_packaged_assets PROPERTIES FENNELSTOW_ASSET_SOURCE_DIR ${dir})
  target_sources(app_lib PRIVATE $<TARGET_OBJECTS:fennelstow_packaged_assets>)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL fennelstow_package_front_end)
