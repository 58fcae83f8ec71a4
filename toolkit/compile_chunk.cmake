# cmake -DLUAC=… -DCHUNKTOOL=… -DROOT=… -DSOURCE=… -DNAME=… -DOUTPUT=… -P compile_chunk.cmake
#
# Compiles one Lua source to a stripped chunk and passes it through the
# chunk tool. luac runs from ROOT with SOURCE relative to it, so that a
# syntax error names the file as it stands in the repository, with its line.
foreach(var LUAC CHUNKTOOL ROOT SOURCE NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_chunk: ${var} is not set")
  endif()
endforeach()

set(raw ${OUTPUT}.luac)
execute_process(
  COMMAND ${LUAC} -s -o ${raw} ${SOURCE}
  WORKING_DIRECTORY ${ROOT}
  RESULT_VARIABLE status
  ERROR_VARIABLE luac_error)
if(NOT status EQUAL 0)
  string(STRIP "${luac_error}" luac_error)
  message(FATAL_ERROR "${luac_error}")
endif()

execute_process(
  COMMAND ${CHUNKTOOL} ${NAME} ${raw} ${OUTPUT}
  RESULT_VARIABLE status
  ERROR_VARIABLE tool_error)
file(REMOVE ${raw})
if(NOT status EQUAL 0)
  string(STRIP "${tool_error}" tool_error)
  message(FATAL_ERROR "${tool_error}")
endif()
