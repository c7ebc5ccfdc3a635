# Builds the download with CPack and checks that it holds exactly the module and its description.
# -DCONFIG=<CPackConfig.cmake> -DOUT=<directory> -DEXPECTED=<file;file>
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${CONFIG} -B ${OUT}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB archives ${OUT}/*.zip)
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .zip in ${OUT}, found: ${archives}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archives} OUTPUT_VARIABLE listing
                RESULT_VARIABLE result)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
list(SORT listing)
list(SORT EXPECTED)
if(NOT result EQUAL 0 OR NOT listing STREQUAL EXPECTED)
  message(FATAL_ERROR "${archives} holds '${listing}', expected '${EXPECTED}'")
endif()
message(STATUS "${archives}: ${listing}")
