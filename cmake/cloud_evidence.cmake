# Private cloud evidence checks: secp256k1 public-key recovery for response
# signatures, from libsecp256k1 with its recovery module.
pkg_check_modules(FENNELSTOW_SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
include(CheckIncludeFile)
set(CMAKE_REQUIRED_INCLUDES ${FENNELSTOW_SECP256K1_INCLUDE_DIRS})
check_include_file(secp256k1_recovery.h FENNELSTOW_HAVE_SECP256K1_RECOVERY)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT FENNELSTOW_HAVE_SECP256K1_RECOVERY)
  message(FATAL_ERROR "libsecp256k1 lacks its recovery module (secp256k1_recovery.h)")
endif()
target_link_libraries(app_lib PUBLIC PkgConfig::FENNELSTOW_SECP256K1 OpenSSL::Crypto)
