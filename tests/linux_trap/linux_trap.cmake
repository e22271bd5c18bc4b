# The Linux program with its port instructions trapped (CTest label
# "linux-trap"): the fault matrix's rows and a table of whole runs both
# ways, native core and the installed kelvaros, which must leave the same
# results; the program's keys, signals and refusals; the library's own
# handling of faults. Only in the main build: under the sanitizers the
# program would need their runtime first, and the traps' time (about two
# microseconds each, all of it the kernel's) would be spent twice.
if(KELVAROS_TESTS AND TARGET kelvaros AND NOT KELVAROS_SANITIZE)
  add_executable(kelvaros_faults_linux tests/faults/test_fault_matrix.cpp tests/ways_agreement.cpp)
  target_compile_definitions(kelvaros_faults_linux PRIVATE
    KELVAROS_SIM_BIN="$<TARGET_FILE:kelvaros-sim>" KELVAROS_LINUX_PROGRAM="$<TARGET_FILE:kelvaros>")
  target_include_directories(kelvaros_faults_linux PRIVATE src)
  target_link_libraries(kelvaros_faults_linux PRIVATE kelvaros_test_harness GTest::gtest GTest::gtest_main)
  add_dependencies(kelvaros_faults_linux kelvaros-sim kelvaros kelvaros-trap)
  # A row runs each handshake time-out of its fault trapped too, about 4 s
  # apiece: hence the longer guard.
  gtest_discover_tests(kelvaros_faults_linux DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_PREFIX "linux-trap." PROPERTIES LABELS linux-trap TIMEOUT 300)
endif()
