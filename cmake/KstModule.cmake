# Helpers every module uses: libraries, tests, benchmarks, fuzz targets and the
# deliverables they are linked into.

# The folder of these helpers and the scripts they run.
set(KST_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# Their own tests, added once the folder that includes them has found GTest.
cmake_language(DEFER CALL include ${KST_CMAKE_DIR}/tests/TestMainTests.cmake)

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
# One GoogleTest binary. The cases of each suite become one CTest test "<name>:<Suite>" that runs
# them in one process (see KstGtestTests.cmake); in binaries labelled "peer", "netns" or "large"
# each case is a test of its own. TIMEOUT is a case's time; a suite's is that times its cases,
# bounded. PROCESSORS is how many of ctest's job slots each test holds, for cases that run several
# real-time processes. The cases named under LARGE are tests of their own that also get "large"
# (`make test-large` runs them, `make test` does not); say why beside each.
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
    add_library(kst_test_main OBJECT ${KST_CMAKE_DIR}/TestMain.cpp)
    target_link_libraries(kst_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kst_test_main GTest::gmock GTest::gtest Threads::Threads)

  # The cases are listed when the binary is linked, beside the rest of the build: listed when
  # ctest starts, the few hundred programs were run one after the other (about a minute on a
  # clean clone). The launcher (CMAKE_CROSSCOMPILING_EMULATOR, e.g. a network namespace) runs
  # the listing as it runs the cases.
  get_property(launcher TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  set(cases ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.txt)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${cases}
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${name}> -D "EMULATOR=${launcher}"
      -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D OUTPUT=${cases}
      -P ${KST_CMAKE_DIR}/KstGtestList.cmake
    VERBATIM)

  set(test_env "KST_SOURCE_DIR=${PROJECT_SOURCE_DIR};KST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  # Cases that talk to real peers mostly wait on the wall clock: a clean clone has no costs
  # recorded yet, so they are given one and start before the short cases, not at the tail.
  set(cost 0)
  if("peer" IN_LIST A_LABELS)
    set(cost 20)
  endif()
  # Cases that each need a namespace, peers or a sound server of their own, and whole binaries
  # of long soaks, where a process per case costs nothing that matters.
  set(per_case "")
  if("peer" IN_LIST A_LABELS OR "netns" IN_LIST A_LABELS OR "large" IN_LIST A_LABELS)
    set(per_case PER_CASE)
  endif()
  # Read by ctest when it starts, so that labels and LARGE take effect without a new link.
  set(call "kst_gtest_tests(NAME ${name} EXECUTABLE [==[$<TARGET_FILE:${name}>]==] CASES [==[${cases}]==]")
  string(APPEND call "\n  WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] TIMEOUT ${A_TIMEOUT}")
  string(APPEND call " PROCESSORS ${A_PROCESSORS} COST ${cost} ${per_case}")
  foreach(key EMULATOR LABELS ENVIRONMENT LARGE)
    set(values ${A_${key}})
    if(key STREQUAL "EMULATOR")
      set(values ${launcher})
    elseif(key STREQUAL "ENVIRONMENT")
      set(values ${test_env})
    endif()
    if(values)
      string(APPEND call "\n  ${key}")
      foreach(value IN LISTS values)
        string(APPEND call " [==[${value}]==]")
      endforeach()
    endif()
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  file(GENERATE OUTPUT ${include_file}
    CONTENT "include([==[${KST_CMAKE_DIR}/KstGtestTests.cmake]==])\n${call})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY KST_TSAN_TESTS ${name})
  endif()
endfunction()

# kst_build_path_definitions(<target> NAME <path> ...): defines each NAME as the path of a program
# or file of the build relative to the target's own program, read with kst::testing::BuildPath
# (tests/peers/BuildPath.h). An absolute path would differ from clone to clone and keep every
# object of the target out of the compiler cache that another clone filled.
function(kst_build_path_definitions target)
  set(pairs ${ARGN})
  set(definitions "")
  while(pairs)
    list(POP_FRONT pairs name path)
    list(APPEND definitions "${name}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/peers)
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
