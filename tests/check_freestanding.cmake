# Fails when a core source includes anything beyond <cstdint>, <cstddef> and
# the project's own headers.
file(GLOB_RECURSE core_files
  ${SOURCE_DIR}/src/driver/* ${SOURCE_DIR}/src/display/* ${SOURCE_DIR}/src/image/*
  ${SOURCE_DIR}/src/hostif/* ${SOURCE_DIR}/src/flash/* ${SOURCE_DIR}/src/chipset/*)
set(bad "")
foreach(f ${core_files})
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(NOT line MATCHES "<cstdint>|<cstddef>|\"")
      string(APPEND bad "${f}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "core includes outside the platform layer:\n${bad}")
endif()
message(STATUS "core includes only the platform layer")
