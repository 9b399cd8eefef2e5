# Makes the update test's signing key: an RSA-3072 private key kept in the build folder, with
# which the test signs its releases, and a translation unit holding its public half for the test
# shell. A key made once is kept, so rebuilding does not change what earlier releases trust.
# cmake -DOPENSSL=prog -DMAKER=quenlark_release_maker -DKEY=out.pem -DSOURCE=out.cpp -P this
if(NOT EXISTS ${KEY})
  execute_process(COMMAND ${OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072
      -out ${KEY}.new
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot make the test release key")
  endif()
  file(RENAME ${KEY}.new ${KEY})
endif()
execute_process(COMMAND ${MAKER} public-key --key ${KEY}
  OUTPUT_VARIABLE public OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
string(LENGTH "${public}" length)
if(NOT rc EQUAL 0 OR NOT length EQUAL 512)
  message(FATAL_ERROR "cannot read the public half of ${KEY}")
endif()
file(WRITE ${SOURCE}.new
  "#include <string_view>\n\n"
  "namespace shell::testing {\n"
  "std::string_view test_release_key() { return \"${public}\"; }\n"
  "}  // namespace shell::testing\n")
file(RENAME ${SOURCE}.new ${SOURCE})
