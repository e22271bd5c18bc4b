# KELVAROS.COM on the emulated CPU (CTest label "dos-cpu"): the fault
# matrix's rows and the whole-run cases both ways, native core and the
# shipped program, which must leave the same results; and the program's
# view of DOS. Only where the main build makes KELVAROS.COM (build/dos).
if(KELVAROS_TESTS AND KELVAROS_DOS)
  set(KELVAROS_COM ${KELVAROS_DOS_BUILD}/KELVAROS.COM)

  add_executable(kelvaros_faults_dos tests/faults/test_fault_matrix.cpp tests/ways_agreement.cpp)
  target_compile_definitions(kelvaros_faults_dos PRIVATE
    KELVAROS_SIM_BIN="$<TARGET_FILE:kelvaros-sim>" KELVAROS_COM="${KELVAROS_COM}")
  add_dependencies(kelvaros_faults_dos kelvaros-sim)

  add_executable(kelvaros_dos_cpu_tests tests/dos_cpu/test_dos_cpu.cpp tests/ways_agreement.cpp)
  target_compile_definitions(kelvaros_dos_cpu_tests PRIVATE
    KELVAROS_COM="${KELVAROS_COM}" RTCHECK_COM="${KELVAROS_DOS_BUILD}/RTCHECK.COM")

  # The backup's directory set-ups run through KELVAROS.COM too.
  target_compile_definitions(kelvaros_tests PRIVATE KELVAROS_COM="${KELVAROS_COM}")
  add_dependencies(kelvaros_tests kelvaros_dos)

  foreach(target kelvaros_faults_dos kelvaros_dos_cpu_tests)
    target_include_directories(${target} PRIVATE src)
    target_link_libraries(${target} PRIVATE kelvaros_test_harness GTest::gtest GTest::gtest_main)
    add_dependencies(${target} kelvaros_dos)
    # A row runs each handshake time-out of its fault on the emulated CPU
    # too, a few seconds apiece: hence the longer guard.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      TEST_PREFIX "dos-cpu." PROPERTIES LABELS dos-cpu TIMEOUT 300)
  endforeach()
endif()

# make bench sets the emulated run beside the native one.
if(TARGET kelvaros-bench AND KELVAROS_DOS)
  target_compile_definitions(kelvaros-bench PRIVATE KELVAROS_COM="${KELVAROS_DOS_BUILD}/KELVAROS.COM")
  add_dependencies(kelvaros-bench kelvaros_dos)
endif()
