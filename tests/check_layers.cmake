# Fails on any include that breaks the layers of the source tree, and on a
# write of the step cursor outside the display. From the bottom up:
#   the platform seam (platform.h) and the register maps (ports.h, pci_regs.h);
#   the headers, which include only those and the run's files (files.h);
#   the port files, which see only the seam, the maps and their own header;
#   the display, which sees only the seam;
#   the steps (every other core file but the driver's), which see every
#     core header but the driver's;
#   the run driver, which sees everything, and which nothing includes.
# The backends under src/platform see of the core only the register maps.
#   cmake -DSOURCE_DIR=<tree> -P tests/check_layers.cmake
cmake_minimum_required(VERSION 3.16)

set(SEAM src/platform/platform.h)
set(MAPS src/hostif/ports.h src/chipset/pci_regs.h)
set(SHARED_HEADERS src/image/files.h)
set(PORT_FILES
  src/hostif/handshake.cpp src/hostif/kbc.cpp src/hostif/burner.cpp src/chipset/pci_bios.cpp)
set(PORT_HEADERS src/hostif/hostif.h src/chipset/chipset.h)
set(CORE_DIRS driver display image hostif flash chipset)

# The tree-relative path of what `line` of `file` includes in quotes, or ""
# for a system header. Paths resolve against the file's folder, then src/.
function(included file line out)
  if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(name ${CMAKE_MATCH_1})
  get_filename_component(dir ${SOURCE_DIR}/${file} DIRECTORY)
  get_filename_component(path ${dir}/${name} ABSOLUTE)
  if(NOT EXISTS ${path})
    get_filename_component(path ${SOURCE_DIR}/src/${name} ABSOLUTE)
  endif()
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# What a core file may include, by its place in the layers.
function(allowed file target out)
  set(ok FALSE)
  if(target IN_LIST SEAM OR target IN_LIST MAPS)
    set(ok TRUE)
  elseif(file MATCHES "\\.h$")
    if(target IN_LIST SHARED_HEADERS)
      set(ok TRUE)
    endif()
  elseif(file IN_LIST PORT_FILES)
    if(target IN_LIST PORT_HEADERS)
      set(ok TRUE)
    endif()
  elseif(file MATCHES "^src/display/")
    if(target STREQUAL "src/display/display.h")
      set(ok TRUE)
    endif()
  elseif(target MATCHES "^src/(display|image|hostif|flash|chipset)/[^/]+\\.h$")
    set(ok TRUE)  # a step
  elseif(file MATCHES "^src/driver/" AND target MATCHES "^src/driver/[^/]+\\.h$")
    set(ok TRUE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

set(bad "")
foreach(dir ${CORE_DIRS})
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/${dir}/*)
  foreach(f ${files})
    file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      included(${f} "${line}" target)
      if(target)
        allowed(${f} ${target} ok)
        if(NOT ok)
          string(APPEND bad "${f} includes ${target}\n")
        endif()
      endif()
    endforeach()
    if(NOT dir STREQUAL "display")
      file(STRINGS ${SOURCE_DIR}/${f} writes
        REGEX "step_cursor(\\.[a-z_]+)?[ \t]*([-+*/|&]?=[^=]|\\+\\+|--)|(\\+\\+|--)[ \t]*step_cursor")
      foreach(line ${writes})
        string(APPEND bad "${f} writes the step cursor: ${line}\n")
      endforeach()
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE backend_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/platform/*)
foreach(f ${backend_files})
  file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    included(${f} "${line}" target)
    if(target MATCHES "^src/[^/]+/" AND NOT target MATCHES "^src/platform/" AND NOT target IN_LIST MAPS)
      string(APPEND bad "${f} includes ${target}\n")
    endif()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "includes that break the layers:\n${bad}")
endif()
message(STATUS "every include looks down")
