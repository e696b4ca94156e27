# Helpers every module uses: libraries, tests, benchmarks, fuzz targets and the
# deliverables they are linked into.

include(GoogleTest)

# kst_add_library(<name> SOURCES ... [PUBLIC_INCLUDE dirs] [LIBS ...] [INTO deliverable...])
# A static library of one module. INTO names the deliverables (npkstplugin,
# ovconference_client, kstAppCapture, kstAppCaptureDll) that take it whole.
function(kst_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_INCLUDE;LIBS;INTO" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  foreach(d IN LISTS A_INTO)
    set_property(GLOBAL APPEND PROPERTY KST_PARTS_${d} ${name})
  endforeach()
endfunction()

# kst_add_gtest(<name> LABELS s01 [peer] [tsan] SOURCES ... LIBS ... [TIMEOUT s] [PROCESSORS n]
#               [LARGE Suite.Case ...])
# One GoogleTest binary; each test case becomes a CTest test with the labels. PROCESSORS is how
# many of ctest's job slots each case holds, for cases that run several real-time processes. The cases named
# under LARGE also get "large" (`make test-large` runs them, `make test` does not); say why
# beside each.
# Binaries labelled "tsan" are also built by `make tsan` under ThreadSanitizer.
function(kst_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;LARGE" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  # One entry point for every test binary, compiled once.
  if(NOT TARGET kst_test_main)
    add_library(kst_test_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/TestMain.cpp)
    target_link_libraries(kst_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kst_test_main GTest::gmock GTest::gtest Threads::Threads)
  gtest_discover_tests(${name}
    # Listed when linked, beside the rest of the build: listed when ctest starts, the few
    # hundred programs were run one after the other (about a minute on a clean clone).
    DISCOVERY_MODE POST_BUILD
    # Listing the tests of a large sanitizer binary takes seconds on a loaded machine.
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS})
  # Labels and the environment are set by a script that runs after discovery: the discovery
  # script passes its properties on as a flat list, which would split list values apart.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set(test_env "KST_SOURCE_DIR=${PROJECT_SOURCE_DIR};KST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  # Cases that talk to real peers mostly wait on the wall clock: a clean clone has no costs
  # recorded yet, so they are given one and start before the short cases, not at the tail.
  set(cost 0)
  if("peer" IN_LIST A_LABELS)
    set(cost 20)
  endif()
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\" ENVIRONMENT \"${test_env}\" COST ${cost})\nendif()\n")
  # A case renamed away from its LARGE entry stops the run rather than slip back into the
  # default set (a binary this build does not make has no cases to check).
  foreach(t IN LISTS A_LARGE)
    file(APPEND ${label_script}
      "list(FIND ${name}_TESTS \"${t}\" at)\n"
      "if(NOT at EQUAL -1)\n  set_tests_properties(\"${t}\" PROPERTIES LABELS \"${A_LABELS};large\")\n"
      "elseif(${name}_TESTS AND NOT \"\${${name}_TESTS}\" MATCHES \"_NOT_BUILT\")\n"
      "  message(FATAL_ERROR \"${name} has no test ${t} to label large\")\nendif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY KST_TSAN_TESTS ${name})
  endif()
endfunction()

# kst_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark binary, built by `make bench`.
function(kst_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KST_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KST_BENCHES ${name})
endfunction()

# kst_add_fuzz(<name> SOURCES ... LIBS ... CORPUS dir LABELS s03)
# A libFuzzer target (LLVMFuzzerTestOneInput). In a normal build it is linked with a
# replay driver and run over its seed corpus as a test; with KST_FUZZ it is a real
# libFuzzer binary (`make fuzz`).
function(kst_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(KST_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY KST_FUZZERS "${name}|${A_CORPUS}")
  else()
    # The replay driver, compiled once for every target.
    if(NOT TARGET kst_fuzz_replay_main)
      add_library(kst_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    endif()
    target_link_libraries(${name} PRIVATE kst_fuzz_replay_main)
    add_test(NAME fuzz.${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "${A_LABELS};fuzz")
  endif()
endfunction()
