# Read by ctest when it starts (through each test binary's include file): the CTest tests of one
# GoogleTest binary, from the list of its cases that KstGtestList.cmake wrote when it was linked.
#
# The cases of one suite run in one process, as one test named "<binary>:<Suite>": each process
# of a sanitizer build costs most of a second to start and end, far more than most cases take.
# A case gets a test and a process of its own when it is under LARGE (it carries the "large"
# label and its suite's filter leaves it out), when it is disabled, or when the binary is run
# PER_CASE (cases that each need a network namespace, peers or a sound server of their own).
#
# KST_CTEST_PER_CASE=1 in ctest's environment gives every case its own process, to tell a case
# that fails after another of its suite from one that fails alone.
#
# A test is reported skipped by its status (TestMain's --exit-skipped): only when every case it
# ran was skipped and none failed.
cmake_policy(VERSION 3.25)

function(kst_gtest_tests)
  cmake_parse_arguments(A "PER_CASE" "NAME;EXECUTABLE;CASES;WORKING_DIRECTORY;TIMEOUT;PROCESSORS;COST"
    "EMULATOR;LABELS;ENVIRONMENT;LARGE" ${ARGN})
  if(NOT EXISTS "${A_CASES}")
    add_test(${A_NAME}_NOT_BUILT ${A_NAME}_NOT_BUILT)
    return()
  endif()
  file(STRINGS "${A_CASES}" cases)
  if("$ENV{KST_CTEST_PER_CASE}")
    set(A_PER_CASE ON)
  endif()
  # A case renamed away from its LARGE entry stops the run rather than slip back into the
  # default set.
  foreach(case IN LISTS A_LARGE)
    if(NOT case IN_LIST cases)
      message(FATAL_ERROR "${A_NAME} has no test ${case} to label large")
    endif()
  endforeach()
  set(skipped 77)
  set(run ${A_EMULATOR} "${A_EXECUTABLE}")
  # Without list values: those would be split apart when the list is passed on.
  set(common WORKING_DIRECTORY "${A_WORKING_DIRECTORY}" PROCESSORS ${A_PROCESSORS}
    SKIP_RETURN_CODE ${skipped})

  set(suites "")
  foreach(case IN LISTS cases)
    string(REGEX MATCH "^[^.]+" suite "${case}")
    set(disabled OFF)
    if(case MATCHES "(^|[./])DISABLED_")
      set(disabled ON)
    endif()
    if(A_PER_CASE OR disabled OR case IN_LIST A_LARGE)
      add_test("${case}" ${run} "--gtest_filter=${case}" --gtest_also_run_disabled_tests
        --exit-skipped=${skipped})
      set(labels ${A_LABELS})
      if(case IN_LIST A_LARGE)
        list(APPEND labels large)
      endif()
      set_tests_properties("${case}" PROPERTIES ${common} LABELS "${labels}"
        ENVIRONMENT "${A_ENVIRONMENT}" TIMEOUT ${A_TIMEOUT}
        COST ${A_COST} DISABLED ${disabled})
      list(APPEND alone_${suite} "${case}")
    else()
      if(NOT suite IN_LIST suites)
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()

  foreach(suite IN LISTS suites)
    set(filter "${suite}.*")
    if(alone_${suite})
      list(JOIN alone_${suite} ":" alone)
      string(APPEND filter "-${alone}")
    endif()
    set(count ${count_${suite}})
    # Each case keeps the time one case had alone, up to a quarter of an hour for the suite:
    # a case that hangs still ends the test in time.
    math(EXPR timeout "${A_TIMEOUT} * ${count}")
    set(bound 900)
    if(A_TIMEOUT GREATER bound)
      set(bound ${A_TIMEOUT})
    endif()
    if(timeout GREATER bound)
      set(timeout ${bound})
    endif()
    # A clean clone has no times recorded: a suite of many cases is started before short ones.
    math(EXPR cost "(${A_COST} + 1) * ${count}")
    set(test "${A_NAME}:${suite}")
    add_test("${test}" ${run} "--gtest_filter=${filter}" --exit-skipped=${skipped})
    set_tests_properties("${test}" PROPERTIES ${common} LABELS "${A_LABELS}"
      ENVIRONMENT "${A_ENVIRONMENT}" TIMEOUT ${timeout}
      COST ${cost})
  endforeach()
endfunction()
