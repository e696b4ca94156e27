# Run after a test binary is linked: writes the names of its cases ("Suite.Case"), one a line, to
# OUTPUT. KstGtestTests.cmake turns them into CTest tests when ctest starts.
#   cmake -D EXECUTABLE=<binary> -D EMULATOR=<launcher;args> -D WORKING_DIRECTORY=<dir>
#         -D OUTPUT=<file> -P KstGtestList.cmake
execute_process(
  COMMAND ${EMULATOR} "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  # Listing the cases of a large sanitizer binary takes seconds on a loaded machine.
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# Typed and value-parameterised cases carry "# TypeParam = ..." / "# GetParam() = ..." comments,
# which may hold any character: the names alone are kept.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  +([^ ]+)$")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${EXECUTABLE}: case '${line}' listed before any suite")
    endif()
    string(APPEND cases "${suite}.${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${EXECUTABLE}: unexpected line in its list of cases: '${line}'")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${cases}")
