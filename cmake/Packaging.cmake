# What a Windows integrator downloads: the module DLL and a description of its interfaces, in a
# .zip. The stand-in host library is for tests only and does not ship.
install(TARGETS shelving_eq LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/shelving_eq.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME shelving_eq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)

# A test defined here needs testing enabled already.
if(SHELVING_EQ_TESTS)
  enable_testing()
  add_test(NAME package_contents
           COMMAND ${CMAKE_COMMAND} -DCONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake
                   -DOUT=${PROJECT_BINARY_DIR}/package
                   "-DEXPECTED=$<TARGET_FILE_NAME:shelving_eq>;shelving_eq.txt"
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckPackage.cmake)
  set_tests_properties(package_contents PROPERTIES LABELS packaging)
endif()
