# Builds ZephynSDK.dll from two copies of the source tree, in folders whose
# paths differ in length, and checks that both DLLs and the DLL of the
# calling build are the same byte for byte.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DREFERENCE_DLL=<dll>
#         [-DLUA51_SOURCE_DIR=<unpacked lua5.1>] -P reproducible.cmake
#
# The copies are left in WORK_DIR when the check fails, for comparison.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR WORK_DIR REFERENCE_DLL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "reproducible: ${var} is not set")
  endif()
endforeach()

# The files of the source tree: what git tracks plus untracked files it does
# not ignore, so that a tree with uncommitted files builds as it stands; or,
# outside a checkout, the tree without build folders and unpacked
# dependencies.
function(list_sources out)
  set(files "")
  find_program(GIT git)
  if(GIT AND EXISTS ${SOURCE_DIR}/.git)
    execute_process(
      COMMAND ${GIT} -C ${SOURCE_DIR} -c core.quotepath=off ls-files --cached --others --exclude-standard
      OUTPUT_VARIABLE listing RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND listing)
      string(REPLACE "\n" ";" files "${listing}")
    endif()
  endif()
  if(NOT files)
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false ${SOURCE_DIR}/*)
    list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.deps|\\.git)/")
  endif()
  set(present "")
  foreach(f ${files})
    if(EXISTS ${SOURCE_DIR}/${f} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${f})
      list(APPEND present ${f})
    endif()
  endforeach()
  list(SORT present)
  set(${out} ${present} PARENT_SCOPE)
endfunction()

# Copies the tree to <folder>/src, builds the target `windows` in
# <folder>/src/build and returns the DLL's path.
function(build_copy folder out)
  set(copy ${folder}/src)
  file(REMOVE_RECURSE ${folder})
  foreach(f ${sources})
    get_filename_component(dir ${copy}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SOURCE_DIR}/${f} ${copy}/${f} ONLY_IF_DIFFERENT)
  endforeach()
  set(configure_args -G Ninja -DCMAKE_BUILD_TYPE=Release)
  if(LUA51_SOURCE_DIR)
    list(APPEND configure_args -DLUA51_SOURCE_DIR=${LUA51_SOURCE_DIR})
  endif()
  message(STATUS "reproducible: configuring ${copy}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${copy} -B ${copy}/build ${configure_args}
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reproducible: configuring ${copy} failed:\n${log}")
  endif()
  message(STATUS "reproducible: building ${copy}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${copy}/build --target windows
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reproducible: building ${copy} failed:\n${log}")
  endif()
  set(dll ${copy}/build/windows/bin/ZephynSDK.dll)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "reproducible: the build of ${copy} made no ${dll}")
  endif()
  set(${out} ${dll} PARENT_SCOPE)
endfunction()

# Empty if the two files are the same, else a sentence naming the first
# differing byte.
function(compare_files a b out)
  file(READ ${a} hex_a HEX)
  file(READ ${b} hex_b HEX)
  if(hex_a STREQUAL hex_b)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${hex_a}" len_a)
  string(LENGTH "${hex_b}" len_b)
  math(EXPR size_a "${len_a} / 2")
  math(EXPR size_b "${len_b} / 2")
  if(len_a LESS len_b)
    set(len ${len_a})
  else()
    set(len ${len_b})
  endif()
  # Binary search for the longest common prefix, in bytes.
  set(lo 0)
  math(EXPR hi "${len} / 2")
  while(lo LESS hi)
    math(EXPR mid "(${lo} + ${hi} + 1) / 2")
    math(EXPR chars "${mid} * 2")
    string(SUBSTRING "${hex_a}" 0 ${chars} prefix_a)
    string(SUBSTRING "${hex_b}" 0 ${chars} prefix_b)
    if(prefix_a STREQUAL prefix_b)
      set(lo ${mid})
    else()
      math(EXPR hi "${mid} - 1")
    endif()
  endwhile()
  math(EXPR offset_hex "${lo}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR at "${lo} * 2")
  set(byte_a "end of file")
  set(byte_b "end of file")
  if(at LESS len_a)
    string(SUBSTRING "${hex_a}" ${at} 2 byte_a)
  endif()
  if(at LESS len_b)
    string(SUBSTRING "${hex_b}" ${at} 2 byte_b)
  endif()
  set(${out} "${a} (${size_a} bytes) and ${b} (${size_b} bytes) first differ at offset ${lo} (${offset_hex}): ${byte_a} against ${byte_b}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${REFERENCE_DLL})
  message(FATAL_ERROR "reproducible: no DLL of the calling build at ${REFERENCE_DLL}")
endif()

list_sources(sources)
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "reproducible: no source files found in ${SOURCE_DIR}")
endif()
message(STATUS "reproducible: ${count} source files")

build_copy(${WORK_DIR}/a dll_short)
build_copy(${WORK_DIR}/copy-with-a-much-longer-folder-name dll_long)

set(failures "")
compare_files(${dll_short} ${dll_long} difference)
if(difference)
  list(APPEND failures "${difference}")
endif()
compare_files(${dll_short} ${REFERENCE_DLL} difference)
if(difference)
  list(APPEND failures "${difference}")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "reproducible: the DLLs differ\n${text}")
endif()
file(SIZE ${dll_short} size)
message(STATUS "reproducible: ZephynSDK.dll (${size} bytes) is the same in all three builds")
file(REMOVE_RECURSE ${WORK_DIR})
