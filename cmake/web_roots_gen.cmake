# cmake -DOPENSSL=... -DLIST=file-of-paths -DOUT=web_roots.cpp -DWORK=dir -P web_roots_gen.cmake
# Converts each PEM certificate to DER with the openssl tool and writes them
# as byte arrays behind nearai::channel::builtin_web_roots().
file(READ ${LIST} listed)
string(REPLACE "\n" ";" files "${listed}")
file(MAKE_DIRECTORY ${WORK})
set(arrays "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  if(file STREQUAL "")
    continue()
  endif()
  set(der ${WORK}/${index}.der)
  execute_process(COMMAND ${OPENSSL} x509 -in ${file} -outform DER -out ${der}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl could not read ${file}: ${err}")
  endif()
  file(READ ${der} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name ${file} NAME)
  string(APPEND arrays "// ${name}\nconstexpr unsigned char kRoot${index}[] = {${bytes}};\n")
  string(APPEND table "    std::span<const unsigned char>(kRoot${index}),\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the build root's web roots; do not edit.
#include <span>

#include \"summary/nearai/web_roots.h\"

namespace app_lib::summary::nearai::channel {

namespace {

${arrays}
constexpr std::span<const unsigned char> kRoots[] = {
${table}};

}  // namespace

std::span<const std::span<const unsigned char>> builtin_web_roots() { return kRoots; }

}  // namespace app_lib::summary::nearai::channel
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
