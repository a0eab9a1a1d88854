# The values compiled into the program (src/config.h), written to
# generated/build_config.h from src/build_config.h.in. Uses the cache
# variables of the top-level CMakeLists.txt and the project's version.

# The public key file holds minisign's two lines; the configuration carries
# them as text (config.cpp turns them into the 152 characters of Base64).
file(READ "${LUMORA_UPDATE_PUBKEY_FILE}" _pub)
string(REGEX MATCH "untrusted comment: [^\n]*\n[A-Za-z0-9+/=]+\n" LUMORA_UPDATE_PUBKEY_TEXT "${_pub}")
if(NOT LUMORA_UPDATE_PUBKEY_TEXT)
  message(FATAL_ERROR "${LUMORA_UPDATE_PUBKEY_FILE} is not a minisign public key")
endif()

set(LUMORA_TEST_TRUST_CERT_PEM "")
if(LUMORA_TEST_TRUST_CERT)
  file(READ "${LUMORA_TEST_TRUST_CERT}" LUMORA_TEST_TRUST_CERT_PEM)
endif()

# The body of a C string literal holding `text`.
function(lumora_c_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
lumora_c_escape(LUMORA_UPDATE_PUBKEY_TEXT "${LUMORA_UPDATE_PUBKEY_TEXT}")
lumora_c_escape(LUMORA_TEST_TRUST_CERT_PEM "${LUMORA_TEST_TRUST_CERT_PEM}")

configure_file(${CMAKE_SOURCE_DIR}/src/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
