# The fault matrix (CTest label "faults"): every fault of the simulated
# TQ3370 and every bad file, each a run of kelvaros-sim as a process. One
# CTest test per row, so that ctest -j runs the rows side by side; the
# timeout is the hang guard (the longest row takes about a second, five
# under the sanitizers).
if(KELVAROS_TESTS)
  add_executable(kelvaros_faults tests/faults/test_fault_matrix.cpp)
  target_include_directories(kelvaros_faults PRIVATE src)
  target_link_libraries(kelvaros_faults PRIVATE kelvaros_test_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(kelvaros_faults PRIVATE
    KELVAROS_SIM_BIN="$<TARGET_FILE:kelvaros-sim>")
  add_dependencies(kelvaros_faults kelvaros-sim)
  gtest_discover_tests(kelvaros_faults DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS faults TIMEOUT 120)
endif()
