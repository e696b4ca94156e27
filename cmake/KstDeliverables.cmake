# The four deliverables. Modules add themselves with kst_add_library(... INTO <deliverable>);
# each part is linked whole so that exported entry points are kept.

function(kst_deliverable name kind)
  get_property(parts GLOBAL PROPERTY KST_PARTS_${name})
  if(kind STREQUAL "program")
    add_executable(${name} ${ARGN})
  else()
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "lib")
  endif()
  # Each part is taken whole through the linker flags, and linked plainly as well so that its
  # own dependencies follow, which may be parts too (a library cannot be linked both whole
  # and plain through CMake's link features).
  foreach(p IN LISTS parts)
    # One SHELL: group per part: separate LINKER: flags would be de-duplicated across parts.
    target_link_options(${name} PRIVATE "SHELL:-Wl,--whole-archive $<TARGET_FILE:${p}> -Wl,--no-whole-archive")
    target_link_libraries(${name} PRIVATE ${p})
  endforeach()
  target_link_libraries(${name} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

set(_stub ${PROJECT_SOURCE_DIR}/cmake/deliverable_stub.cpp)
kst_deliverable(npkstplugin shared ${_stub})
# The speaker test plays its sound from the plug-in's config/ folder.
if(TARGET speaker_test_wav)
  add_dependencies(npkstplugin speaker_test_wav)
endif()
# The plug-in loads 0.3's components from libkst_apm03.so in its own folder.
if(TARGET kst_apm03)
  add_dependencies(npkstplugin kst_apm03)
  add_custom_command(TARGET npkstplugin POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kst_apm03> $<TARGET_FILE_DIR:npkstplugin>)
endif()
kst_deliverable(ovconference_client shared ${_stub})
kst_deliverable(kstAppCaptureDll shared ${_stub})
set_target_properties(kstAppCaptureDll PROPERTIES OUTPUT_NAME kstAppCaptureDll64)
get_property(_capture_main GLOBAL PROPERTY KST_MAIN_kstAppCapture)
if(NOT _capture_main)
  set(_capture_main ${PROJECT_SOURCE_DIR}/cmake/program_stub.cpp)
endif()
kst_deliverable(kstAppCapture program ${_capture_main})
target_link_libraries(kstAppCapture PRIVATE kstAppCaptureDll)
set_target_properties(kstAppCapture PROPERTIES OUTPUT_NAME kstAppCapture64)

get_property(_tsan GLOBAL PROPERTY KST_TSAN_TESTS)
add_custom_target(tsan_tests DEPENDS ${_tsan})
get_property(_benches GLOBAL PROPERTY KST_BENCHES)
if(_benches)
  add_custom_target(benches DEPENDS ${_benches})
  string(REPLACE ";" "\n" _bench_lines "${_benches}")
  file(WRITE ${PROJECT_BINARY_DIR}/benches.txt "${_bench_lines}\n")
endif()
get_property(_fuzzers GLOBAL PROPERTY KST_FUZZERS)
string(REPLACE ";" "\n" _fuzz_lines "${_fuzzers}")
file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${_fuzz_lines}\n")
# `fuzz_targets` builds the libFuzzer binaries and only what they link.
if(KST_FUZZ)
  set(_fuzz_names "")
  foreach(entry IN LISTS _fuzzers)
    string(REGEX REPLACE "\\|.*" "" _fuzz_name "${entry}")
    list(APPEND _fuzz_names ${_fuzz_name})
  endforeach()
  add_custom_target(fuzz_targets DEPENDS ${_fuzz_names})
endif()
