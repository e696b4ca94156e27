# Signs a test program with a test code-signing certificate kept beside it (EXE.pem, EXE.key),
# so that the program counts as a trusted host once its test names that certificate.
find_program(OPENSSL openssl REQUIRED)
if(NOT EXISTS ${EXE}.pem)
  execute_process(COMMAND ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout ${EXE}.key -out ${EXE}.pem -days 3650
                    -subj "/CN=Kestrin Tile Test" -addext extendedKeyUsage=codeSigning
                  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "no test certificate")
  endif()
endif()
execute_process(COMMAND ${OPENSSL} cms -sign -binary -in ${EXE} -signer ${EXE}.pem -inkey ${EXE}.key -outform DER
                  -out ${EXE}.p7s
                RESULT_VARIABLE signed OUTPUT_QUIET ERROR_QUIET)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "signing ${EXE} failed")
endif()
