# Installation and packaging: the module in lib/shelving-eq/, the stand-in host library in lib/,
# its headers under include/shelving-eq/, the tool in bin/; `cpack` makes a .deb of them.
include(GNUInstallDirs)

set(SHELVING_EQ_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/shelving-eq)
file(RELATIVE_PATH lib_from_module_dir "/${SHELVING_EQ_MODULE_INSTALL_DIR}"
     "/${CMAKE_INSTALL_LIBDIR}")

# The module needs libzax32.so; a host has it loaded already, but the module finds it alone too.
set_target_properties(shelving_eq PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_module_dir}")

install(TARGETS zax32 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS shelving_eq LIBRARY DESTINATION ${SHELVING_EQ_MODULE_INSTALL_DIR}
        COMPONENT runtime)
foreach(header standin_host/zax_host.h standin_host/module_entries.h host/host_ops.h
               platform/platform.h host/interface_entry.h standin_host/entry_types.h)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/shelving-eq/${header_dir}
          COMPONENT development)
endforeach()

set(CPACK_PACKAGE_NAME shelving-eq)
set(CPACK_PACKAGE_VENDOR "ShelvingEQ developers")
set(CPACK_PACKAGE_CONTACT "ShelvingEQ developers <shelving-eq@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Two-band shelving equaliser module, stand-in host library and the shelving-eq tool")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibdeps step must not take our own libzax32.so for a missing dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
