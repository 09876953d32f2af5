# Private cloud evidence: compose files are YAML (yaml-cpp); the document
# and deploy-log hashes use OpenSSL's SHA-256.
pkg_check_modules(FENNELSTOW_YAML REQUIRED IMPORTED_TARGET yaml-cpp)
target_link_libraries(app_lib PRIVATE PkgConfig::FENNELSTOW_YAML OpenSSL::Crypto)
