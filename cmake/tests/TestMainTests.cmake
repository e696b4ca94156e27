# The test entry point's own tests: what one case leaves behind does not reach the next case of
# its process, and a run of only skipped cases is told apart from a failed one.
kst_add_gtest(kst_test_main_tests LABELS build
  SOURCES ${KST_CMAKE_DIR}/tests/TestMainTest.cpp)
