# The Linux program with its port instructions trapped (CTest label
# "linux-trap"): the fault matrix's rows and a table of whole runs both
# ways, native core and the installed kelvaros, which must leave the same
# results; the program's keys, signals and refusals; the library's own
# handling of faults. The matrix only in the main build: the traps' time
# (about two microseconds each, all of it the kernel's, nine minutes of CPU
# for the rows) would be spent twice for little the sanitizers could add;
# the other runs take the sanitized program through every phase.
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
  # Runs killed at accesses over a whole flash, update and backup, finished
  # by the guard or by the next run: a spread of the points, every one with
  # KELVAROS_LINUX_TRAP_ALL_ROWS (then an update's pair of runs at each of
  # its 49 points takes three minutes alone: hence the longer guard; COST:
  # started early in a first ctest -j, as they are among its longest).
  add_executable(kelvaros_linux_kill_tests tests/linux_trap/test_linux_kills.cpp)
  target_compile_definitions(kelvaros_linux_kill_tests PRIVATE
    KELVAROS_SIM_BIN="$<TARGET_FILE:kelvaros-sim>" KELVAROS_LINUX_PROGRAM="$<TARGET_FILE:kelvaros>")
  target_include_directories(kelvaros_linux_kill_tests PRIVATE src)
  target_link_libraries(kelvaros_linux_kill_tests PRIVATE kelvaros_bench_parts GTest::gtest GTest::gtest_main)
  add_dependencies(kelvaros_linux_kill_tests kelvaros-sim kelvaros kelvaros-trap)
  gtest_discover_tests(kelvaros_linux_kill_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_PREFIX "linux-trap." PROPERTIES LABELS linux-trap TIMEOUT 900 COST 40)
endif()

# The whole runs, keys, signals, refusals and the guard through the Linux
# program, and the trap library's own promises on a probe of the test's own.
if(KELVAROS_TESTS AND TARGET kelvaros)
  # A plain program in every build: what it shows is the library's handling
  # of its faults, not a sanitizer's.
  add_executable(kelvaros_trap_probe tests/linux_trap/trap_probe.cpp)
  target_compile_options(kelvaros_trap_probe PRIVATE -fno-sanitize=all)
  target_link_options(kelvaros_trap_probe PRIVATE -fno-sanitize=all)
  add_executable(kelvaros_linux_trap_tests tests/linux_trap/test_linux_trap.cpp tests/ways_agreement.cpp)
  target_compile_definitions(kelvaros_linux_trap_tests PRIVATE
    KELVAROS_SIM_BIN="$<TARGET_FILE:kelvaros-sim>" KELVAROS_LINUX_PROGRAM="$<TARGET_FILE:kelvaros>"
    KELVAROS_TRAP_PROBE="$<TARGET_FILE:kelvaros_trap_probe>")
  target_include_directories(kelvaros_linux_trap_tests PRIVATE src)
  target_link_libraries(kelvaros_linux_trap_tests PRIVATE kelvaros_bench_parts GTest::gtest GTest::gtest_main)
  add_dependencies(kelvaros_linux_trap_tests kelvaros-sim kelvaros kelvaros-trap kelvaros_trap_probe)
  gtest_discover_tests(kelvaros_linux_trap_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_PREFIX "linux-trap." PROPERTIES LABELS linux-trap TIMEOUT 300)
endif()

# make bench sets the trapped Linux program beside the native core.
if(TARGET kelvaros-bench AND TARGET kelvaros AND NOT KELVAROS_SANITIZE)
  target_compile_definitions(kelvaros-bench PRIVATE KELVAROS_LINUX_PROGRAM="$<TARGET_FILE:kelvaros>"
    KELVAROS_TRAP_PROBE="$<TARGET_FILE:kelvaros_trap_probe>")
  add_dependencies(kelvaros-bench kelvaros kelvaros-trap kelvaros_trap_probe)
endif()
