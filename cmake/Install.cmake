# Installation and packaging: the tool in bin/ with its manual page; the module and the stand-in
# host library in the private lib/shelving-eq/, reached through relative RPATHs (the stand-in
# carries the real host library's name, so it must stay out of the system's library path); the
# headers under include/shelving-eq/; the copyright and changelog. `cpack` makes a .deb of them.
include(GNUInstallDirs)

set(SHELVING_EQ_PRIVATE_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/shelving-eq)
set(SHELVING_EQ_MODULE_INSTALL_DIR ${SHELVING_EQ_PRIVATE_LIB_DIR})
set(SHELVING_EQ_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/shelving-eq)

# The development headers, as paths from the source root; each keeps that path below
# include/shelving-eq/.
set(SHELVING_EQ_INSTALL_HEADERS
  standin_host/zax_host.h
  standin_host/module_entries.h
  host/contract.h
  host/host_ops.h
  platform/platform.h
  host/interface_entry.h
  standin_host/entry_types.h)

# The module needs libzax32.so; a host has it loaded already, but the module finds it alone too.
# It lies beside it in the build tree too, so the build uses the same RUNPATH (a build RPATH that
# install rewrites ends in an empty entry: the current directory, to glibc).
set_target_properties(shelving_eq PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS zax32 LIBRARY DESTINATION ${SHELVING_EQ_PRIVATE_LIB_DIR} COMPONENT runtime)
install(TARGETS shelving_eq LIBRARY DESTINATION ${SHELVING_EQ_PRIVATE_LIB_DIR}
        COMPONENT runtime)
foreach(header IN LISTS SHELVING_EQ_INSTALL_HEADERS)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/shelving-eq/${header_dir}
          COMPONENT development)
endforeach()

# --- Package documents ----------------------------------------------------------------------
set(SHELVING_EQ_DEB_MAINTAINER "ShelvingEQ developers <shelving-eq@example.org>"
    CACHE STRING "Maintainer of the .deb, NAME <ADDRESS>")
set(deb_dir ${PROJECT_SOURCE_DIR}/packaging/deb)

# The copyright file in the machine-readable format, with the licence text of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "Permission" grant_start)
string(SUBSTRING "${license_text}" ${grant_start} -1 license_text)
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
configure_file(${deb_dir}/copyright.in ${PROJECT_BINARY_DIR}/deb/copyright @ONLY)

# The package's revision comes from the changelog's latest entry, which must be for this version.
file(STRINGS ${deb_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^shelving-eq \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/deb/changelog: no 'shelving-eq (VERSION-REVISION)' on line 1")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/deb/changelog's latest entry is for ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deb_dir}/changelog
             ${PROJECT_SOURCE_DIR}/LICENSE)

# gzip -n: no name or time stamp in the header, so the same text gives the same bytes.
set(changelog_gz ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${deb_dir}/changelog ${changelog_gz}
                   DEPENDS ${deb_dir}/changelog VERBATIM)
add_custom_target(shelving_eq_deb_docs ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${changelog_gz}
        DESTINATION ${SHELVING_EQ_DOC_DIR} COMPONENT runtime)
install(FILES ${deb_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME shelving-eq COMPONENT runtime)

# The tool's manual page, from its own help (bash, awk and gzip: no generator to install).
if(SHELVING_EQ_TOOLS)
  # A cross build's tool gives its help under the emulator.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_line)
  set(man_page ${PROJECT_BINARY_DIR}/man/shelving-eq.1.gz)
  add_custom_command(OUTPUT ${man_page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${CMAKE_COMMAND} -E env "SHELVING_EQ_EMULATOR=${emulator_line}"
                             bash ${deb_dir}/man-page.sh $<TARGET_FILE:shelving-eq>
                             ${PROJECT_VERSION} ${deb_dir}/man-sections.txt ${man_page}
                     DEPENDS shelving-eq ${deb_dir}/man-page.sh ${deb_dir}/man-sections.txt
                     COMMENT "Manual page of shelving-eq from its help" VERBATIM)
  add_custom_target(shelving_eq_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# --- The .deb -------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME shelving-eq)
set(CPACK_PACKAGE_VENDOR "ShelvingEQ developers")
set(CPACK_PACKAGE_CONTACT "${SHELVING_EQ_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-band shelving equaliser module and command-line tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ShelvingEQ Filter is a plug-in module for a host audio library's software
mixer: a low-shelf stage followed by a high-shelf stage, each a second-order
filter, that the host can put on any sample it plays. The same input gives
the same output bits on every build and platform.

The package also holds the shelving-eq tool, which filters audio files
through the module, measures and plots its response and shows its
interfaces; the stand-in host library that the tool and the module run on,
in a directory of their own; the headers to build against it; the LV2 and
LADSPA plug-ins; and, where built, the Python package shelving_eq, the same
filter on numpy arrays.")
set(CPACK_GENERATOR DEB)
# dpkg names the build machine's architecture; a cross build's package is the target's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_SHELVING_EQ_DEB_ARCH "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own dependency step would also add ldconfig calls for any library below /usr/lib,
# which a private directory has no use for: the Depends come from dpkg-shlibdeps over every ELF
# file that cpack has staged, before it makes the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_SHELVING_EQ_PRIVATE_LIB_DIR ${SHELVING_EQ_PRIVATE_LIB_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${deb_dir}/shlibdeps.cmake)
include(CPack)
