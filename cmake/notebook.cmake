# The encrypted notebook: SQLCipher 4 (its own sqlite3.h under
# /usr/include/sqlcipher; never link libsqlite3 as well) and OpenSSL for the
# migration checksums.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
target_link_libraries(app_lib PUBLIC PkgConfig::SQLCIPHER OpenSSL::Crypto)
