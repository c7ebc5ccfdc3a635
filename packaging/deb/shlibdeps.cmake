# Run by cpack once the package's files are staged (CPACK_PRE_BUILD_SCRIPTS): the .deb's Depends,
# from dpkg-shlibdeps over every ELF file staged. A list of targets to scan would miss what no link
# names: the tool opens the plot plug-in (cairo) with dlopen, hosts open the LV2 and LADSPA ones.
# The stand-in host library is the package's own (CPACK_SHELVING_EQ_PRIVATE_LIB_DIR).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/_shlibdeps")
file(REMOVE_RECURSE "${work}")
# dpkg-shlibdeps wants to run in a source package's root.
file(WRITE "${work}/debian/control" "")
set(args -O "-l${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_SHELVING_EQ_PRIVATE_LIB_DIR}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${staged}/*")
list(SORT files)
set(elves 0)
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND args "-e${file}")
    math(EXPR elves "${elves} + 1")
  endif()
endforeach()
if(elves EQUAL 0)
  message(FATAL_ERROR "no ELF file staged in ${staged}")
endif()
# A cross build's package: dpkg-shlibdeps reads the target's files with the target's tools.
set(host_arch)
if(CPACK_SHELVING_EQ_DEB_ARCH)
  set(host_arch ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_SHELVING_EQ_DEB_ARCH})
endif()
execute_process(COMMAND ${host_arch} dpkg-shlibdeps ${args} WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${work}")
if(NOT result EQUAL 0 OR NOT output MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps ${args} failed (${result}):\n${errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
# The Python package's extension is built for one python3 (its name says which) and needs numpy.
file(GLOB python_extensions "${staged}/*/python3/dist-packages/shelving_eq/_shelving_eq.cpython-*.so"
     "${staged}/*/*/python3/dist-packages/shelving_eq/_shelving_eq.cpython-*.so")
if(python_extensions)
  list(GET python_extensions 0 extension)
  if(NOT extension MATCHES "cpython-3([0-9]+)-")
    message(FATAL_ERROR "cannot tell the Python version of ${extension}")
  endif()
  math(EXPR next "${CMAKE_MATCH_1} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", python3 (>= 3.${CMAKE_MATCH_1}~), python3 (<< 3.${next}), python3-numpy")
endif()
message(STATUS "Depends of ${elves} ELF files: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
