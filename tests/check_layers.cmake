# Fails on any include that breaks the layers of the source tree, and on a
# write of the step cursor outside the display. The layers of the core:
#   seam     src/platform/platform.h, the machine as the core sees it
#   maps     the register maps (ports.h, pci_regs.h) and the switch table
#            (switches.h), the vocabularies the backends and tests share
#   shared   the run's two file handles (files.h)
#   ports    the port files and their headers: the handshake, the keyboard
#            controller's and the burner's commands, PCI BIOS access
#   display  the screen, the step lines, the progress figures
#   steps    every other core file but the driver's: the images, the version
#            lines, the download, the flash operations, the chipset step
#   driver   the run driver, which sees everything and which nothing includes
# A header includes only the seam, the maps and the shared header. The
# backends under src/platform see of the core only the maps.
#   cmake -DSOURCE_DIR=<tree> [-DPRINT=ON] -P tests/check_layers.cmake
# PRINT lists the includes between layers, with how many of each.
cmake_minimum_required(VERSION 3.16)

set(SEAM src/platform/platform.h)
set(MAPS src/hostif/ports.h src/chipset/pci_regs.h src/driver/switches.h)
set(SHARED src/image/files.h)
set(PORTS
  src/hostif/hostif.h src/hostif/handshake.cpp src/hostif/kbc.cpp src/hostif/burner.cpp
  src/chipset/chipset.h src/chipset/pci_bios.cpp)
set(CORE_DIRS driver display image hostif flash chipset)

# What each layer's source files may include, by layer.
set(SEES_seam "")
set(SEES_maps "")
set(SEES_shared seam)
set(SEES_ports seam maps ports)
set(SEES_display seam display)
set(SEES_steps seam maps shared ports display steps)
set(SEES_driver seam maps shared ports display steps driver)
set(SEES_header seam maps shared)
set(SEES_backend seam maps backend)

function(layer_of file out)
  if(file IN_LIST SEAM)
    set(layer seam)
  elseif(file IN_LIST MAPS)
    set(layer maps)
  elseif(file IN_LIST SHARED)
    set(layer shared)
  elseif(file IN_LIST PORTS)
    set(layer ports)
  elseif(file MATCHES "^src/display/")
    set(layer display)
  elseif(file MATCHES "^src/driver/")
    set(layer driver)
  elseif(file MATCHES "^src/(image|hostif|flash|chipset)/")
    set(layer steps)
  elseif(file MATCHES "^src/platform/")
    set(layer backend)
  else()
    set(layer outside)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# The tree-relative path of what `line` of `file` includes in quotes, or ""
# for a system header or one a backend puts on the include path (its
# platform_types.h). Paths resolve against the file's folder, then src/.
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
  if(NOT EXISTS ${path})
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

set(bad "")
set(edges "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(f ${files})
  layer_of(${f} from)
  set(rule ${from})
  if(f MATCHES "\\.h$" AND NOT from STREQUAL "backend")
    set(rule header)
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    included(${f} "${line}" target)
    if(NOT target MATCHES "^src/")
      continue()
    endif()
    layer_of(${target} to)
    if(from STREQUAL "backend" AND to STREQUAL "backend")
      continue()
    endif()
    list(APPEND edges "${from} -> ${to}")
    if(NOT to IN_LIST SEES_${rule})
      string(APPEND bad "${f} (${from}) includes ${target} (${to})\n")
    endif()
  endforeach()
  if(f MATCHES "^src/(driver|image|hostif|flash|chipset)/")
    file(STRINGS ${SOURCE_DIR}/${f} writes
      REGEX "step_cursor(\\.[a-z_]+)?[ \t]*([-+*/|&]?=[^=]|\\+\\+|--)|(\\+\\+|--)[ \t]*step_cursor")
    foreach(line ${writes})
      string(APPEND bad "${f} writes the step cursor: ${line}\n")
    endforeach()
  endif()
endforeach()

if(PRINT)
  list(SORT edges)
  set(printed "")
  foreach(edge ${edges})
    if(NOT edge IN_LIST printed)
      list(APPEND printed ${edge})
      set(count 0)
      foreach(e ${edges})
        if(e STREQUAL edge)
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
      message("${count}\t${edge}")
    endif()
  endforeach()
endif()

if(bad)
  message(FATAL_ERROR "includes that break the layers:\n${bad}")
endif()
message(STATUS "every include looks down")
