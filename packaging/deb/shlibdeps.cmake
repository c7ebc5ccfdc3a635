# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the .deb's Depends, from dpkg-shlibdeps over the
# built binaries. The stand-in host library is the package's own (SHELVING_EQ_DEB_PRIVATE_DIR).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_PACKAGE_DIRECTORY)
  set(work "${CPACK_PACKAGE_DIRECTORY}/_shlibdeps")
else()
  set(work "${SHELVING_EQ_DEB_WORK_DIR}")
endif()
file(REMOVE_RECURSE "${work}")
# dpkg-shlibdeps wants to run in a source package's root.
file(WRITE "${work}/debian/control" "")
set(args -O "-l${SHELVING_EQ_DEB_PRIVATE_DIR}")
foreach(binary IN LISTS SHELVING_EQ_DEB_BINARIES)
  list(APPEND args "-e${binary}")
endforeach()
execute_process(COMMAND dpkg-shlibdeps ${args} WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${work}")
if(NOT result EQUAL 0 OR NOT output MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps ${args} failed (${result}):\n${errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
