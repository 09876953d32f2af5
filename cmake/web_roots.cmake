# The attested channel trusts only the public web roots built into the
# program: Debian's copy of the Mozilla set in the build root, turned into a
# table of DER certificates here. The system's store is never read at run
# time, so a root added to the machine (or named by SSL_CERT_FILE) cannot
# vouch for a private cloud host.
set(FENNELSTOW_WEB_ROOTS_DIR /usr/share/ca-certificates/mozilla CACHE PATH
  "Folder of PEM root certificates (*.crt) built into the attested channel")
file(GLOB FENNELSTOW_WEB_ROOT_FILES CONFIGURE_DEPENDS ${FENNELSTOW_WEB_ROOTS_DIR}/*.crt)
if(NOT FENNELSTOW_WEB_ROOT_FILES)
  message(FATAL_ERROR "No root certificates in ${FENNELSTOW_WEB_ROOTS_DIR} (package ca-certificates)")
endif()
list(SORT FENNELSTOW_WEB_ROOT_FILES)
find_program(FENNELSTOW_OPENSSL_TOOL openssl REQUIRED)

set(FENNELSTOW_WEB_ROOTS_CPP ${FENNELSTOW_GENERATED_DIR}/web_roots.cpp)
set(FENNELSTOW_WEB_ROOTS_LIST ${CMAKE_CURRENT_BINARY_DIR}/web_roots.list)
string(REPLACE ";" "\n" _fennelstow_roots_text "${FENNELSTOW_WEB_ROOT_FILES}")
file(WRITE ${FENNELSTOW_WEB_ROOTS_LIST}.in "${_fennelstow_roots_text}\n")
configure_file(${FENNELSTOW_WEB_ROOTS_LIST}.in ${FENNELSTOW_WEB_ROOTS_LIST} COPYONLY)
add_custom_command(
  OUTPUT ${FENNELSTOW_WEB_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${FENNELSTOW_OPENSSL_TOOL} -DLIST=${FENNELSTOW_WEB_ROOTS_LIST}
          -DOUT=${FENNELSTOW_WEB_ROOTS_CPP} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/web_roots_der
          -P ${PROJECT_SOURCE_DIR}/cmake/web_roots_gen.cmake
  DEPENDS ${FENNELSTOW_WEB_ROOT_FILES} ${FENNELSTOW_WEB_ROOTS_LIST} ${PROJECT_SOURCE_DIR}/cmake/web_roots_gen.cmake
  COMMENT "Embedding ${FENNELSTOW_WEB_ROOTS_DIR} as DER web roots"
  VERBATIM)
target_sources(app_lib PRIVATE ${FENNELSTOW_WEB_ROOTS_CPP})
# Beast over Asio SSL for the channel itself.
target_link_libraries(app_lib PUBLIC OpenSSL::SSL OpenSSL::Crypto)
