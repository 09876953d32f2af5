# Redaction of personal data from transcript text: PCRE2 with UTF and
# Unicode classes (\d, \s and \b beyond ASCII), JIT where available.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(app_lib PUBLIC PkgConfig::PCRE2)
