# Builds the built-in CA bundle from the root certificates that Debian's
# ca-certificates package ships as separate files: file names in byte order,
# carriage returns removed, a comment head naming the package edition.
# Inputs: SRC_DIR (directory of *.crt), OUT (bundle to write), EDITION (text).
file(GLOB certs LIST_DIRECTORIES false "${SRC_DIR}/*.crt")
if(NOT certs)
  message(FATAL_ERROR "No root certificates under ${SRC_DIR}: install Debian's ca-certificates package")
endif()
list(SORT certs)
list(LENGTH certs count)
set(text "##\n## Bundle of CA root certificates from the Mozilla root store\n## as shipped by Debian's ca-certificates package ${EDITION}\n## (${count} certificates). Generated at build time; do not edit.\n##\n")
foreach(cert IN LISTS certs)
  get_filename_component(name "${cert}" NAME)
  string(REGEX REPLACE "\\.crt$" "" name "${name}")
  file(READ "${cert}" body)
  string(REPLACE "\r" "" body "${body}")
  if(NOT body MATCHES "\n$")
    string(APPEND body "\n")
  endif()
  string(APPEND text "\n# ${name}\n${body}")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
