# Fails on any include that runs up the house: every folder of src/ is a
# layer of src/layers.cmake, and a file includes only from its own folder
# and the folders its layer sees. Also fails on a folder that is no layer
# (a new one must find its place first), on a layer whose README.md does
# not say what it may include as the list does, on a layer list whose
# sees run up the order, and on a write of the step cursor outside the
# display.
#   cmake -DSOURCE_DIR=<tree> [-DPRINT=ON] -P tests/check_layers.cmake
# PRINT lists the includes between folders, with how many of each.
cmake_minimum_required(VERSION 3.16)
include(${SOURCE_DIR}/src/layers.cmake)

set(bad "")

# The folder's layer: the longest layer that is its folder or a folder above
# it (src/platform/dos/include belongs to platform/dos), or "outside".
function(layer_of file out)
  get_filename_component(dir ${file} DIRECTORY)
  string(REGEX REPLACE "^src/?" "" dir "${dir}")
  set(found outside)
  while(NOT dir STREQUAL "")
    if(dir IN_LIST KELVAROS_LAYERS)
      set(found ${dir})
      break()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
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

# The order itself: a layer sees only layers below it.
set(below "")
foreach(layer ${KELVAROS_LAYERS})
  foreach(seen ${KELVAROS_SEES_${layer}})
    if(NOT seen IN_LIST below)
      string(APPEND bad "src/layers.cmake: ${layer} sees ${seen}, which is not below it\n")
    endif()
  endforeach()
  list(APPEND below ${layer})
endforeach()

# Every folder is a layer, and says in its README what it may include.
file(GLOB_RECURSE all_files LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*)
foreach(path ${all_files})
  # src/platform only holds the backends' folders.
  if(IS_DIRECTORY ${SOURCE_DIR}/${path} AND NOT path STREQUAL "src/platform")
    layer_of(${path}/x folder_layer)
    if(folder_layer STREQUAL "outside")
      string(APPEND bad "${path}: a folder that is no layer of src/layers.cmake\n")
    endif()
  endif()
endforeach()
foreach(layer ${KELVAROS_LAYERS})
  set(readme ${SOURCE_DIR}/src/${layer}/README.md)
  if(NOT EXISTS ${readme})
    string(APPEND bad "src/${layer}: no README.md\n")
    continue()
  endif()
  file(STRINGS ${readme} may REGEX "^May include:")
  set(want "${KELVAROS_SEES_${layer}}")
  string(REPLACE ";" ", " want "${want}")
  if(want STREQUAL "")
    set(want "nothing of the project")
  endif()
  if(NOT may STREQUAL "May include: ${want}.")
    string(APPEND bad "src/${layer}/README.md: its line should read \"May include: ${want}.\"\n")
  endif()
endforeach()

set(edges "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.inc)
foreach(f ${files})
  layer_of(${f} from)
  if(from STREQUAL "outside")
    string(APPEND bad "${f}: a file outside every layer\n")
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    included(${f} "${line}" target)
    if(NOT target MATCHES "^src/")
      continue()
    endif()
    layer_of(${target} to)
    if(NOT from STREQUAL to)
      list(APPEND edges "${from} -> ${to}")
    endif()
    if(NOT from STREQUAL to AND NOT to IN_LIST KELVAROS_SEES_${from})
      string(APPEND bad "${f} (${from}) includes ${target} (${to})\n")
    endif()
  endforeach()
  # The step cursor is the display's: the other core layers only read it.
  if(from IN_LIST KELVAROS_CORE_LAYERS AND NOT from STREQUAL "display")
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
  message(FATAL_ERROR "the house is broken:\n${bad}")
endif()
message(STATUS "every include looks down")
