# KELVAROS.COM, built by its own sub-project into build/dos, and its runs in
# DOSBox (CTest label "dos"). The sanitizer and fuzzing builds leave both
# out: the DOS program cannot be sanitized, and its runs would only repeat.
if(KELVAROS_SANITIZE OR KELVAROS_FUZZ)
  set(KELVAROS_DOS_DEFAULT OFF)
else()
  set(KELVAROS_DOS_DEFAULT ON)
endif()
option(KELVAROS_DOS "Build KELVAROS.COM and run it in DOSBox" ${KELVAROS_DOS_DEFAULT})

if(KELVAROS_DOS)
  include(ExternalProject)
  set(KELVAROS_DOS_BUILD ${CMAKE_BINARY_DIR}/dos)
  ExternalProject_Add(kelvaros_dos
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/src/platform/dos
    BINARY_DIR ${KELVAROS_DOS_BUILD}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${KELVAROS_DOS_BUILD}/KELVAROS.COM)

  if(KELVAROS_TESTS)
    foreach(case usage info no_burner flash backup_refused backup_failed backup_own_files compare
                 compare_usage runtime input_end output_redirected device_target answers video_80x50)
      add_test(NAME dos.${case}
        COMMAND sh ${CMAKE_SOURCE_DIR}/tests/dos/dosbox_case.sh
                ${KELVAROS_DOS_BUILD} $<TARGET_FILE:kelvaros-sim>
                ${CMAKE_SOURCE_DIR}/examples ${CMAKE_BINARY_DIR}/dos-runs ${case})
      set_tests_properties(dos.${case} PROPERTIES LABELS dos SKIP_RETURN_CODE 77 TIMEOUT 180)
    endforeach()
  endif()
endif()
