# The web page and its AudioWorklet (SHELVING_EQ_WEB): the web folder is built for wasm32 in
# <build>/web with cmake/toolchains/wasm32-wasi.cmake, as a project of its own, and installed in
# share/shelving-eq/web; its tests run under node and Debian's chromium (web/test/).
include(ExternalProject)

set(SHELVING_EQ_WEB_BUILD ${PROJECT_BINARY_DIR}/web)
set(SHELVING_EQ_WEB_SITE ${SHELVING_EQ_WEB_BUILD}/site)
ExternalProject_Add(shelving_eq_web
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${SHELVING_EQ_WEB_BUILD}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/wasm32-wasi.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DSHELVING_EQ_WERROR=${SHELVING_EQ_WERROR}
             -DSHELVING_EQ_PLAIN_KERNEL=${SHELVING_EQ_PLAIN_KERNEL}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  # Its own dependency scan decides what to rebuild.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${SHELVING_EQ_WEB_SITE}/shelving-eq.wasm ${SHELVING_EQ_WEB_BUILD}/checksums.wasm
  USES_TERMINAL_BUILD ON)

install(DIRECTORY ${SHELVING_EQ_WEB_SITE}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/shelving-eq/web
        COMPONENT runtime)

# --- Tests: the checksums under node, the page and the worklet in chromium ----------------------
# npm ci puts puppeteer-core (web/package-lock.json) in SHELVING_EQ_NODE_MODULES; scripts/web.sh
# does it in build/web-node.
set(SHELVING_EQ_NODE_MODULES "" CACHE PATH "node_modules holding puppeteer-core, for the web tests")
set(SHELVING_EQ_CHROMIUM /usr/bin/chromium CACHE FILEPATH "The browser the web tests drive")
find_program(SHELVING_EQ_NODE NAMES node nodejs)
if(NOT SHELVING_EQ_NODE)
  message(STATUS "node not found: the web tests are left out (scripts/install-deps.sh web)")
  return()
endif()
enable_testing()
set(web_tests ${PROJECT_SOURCE_DIR}/web/test)
add_test(NAME web_checksums
         COMMAND ${SHELVING_EQ_NODE} ${web_tests}/checksums.mjs ${SHELVING_EQ_WEB_BUILD})
set(web_labels web_checksums)
if(SHELVING_EQ_NODE_MODULES AND SHELVING_EQ_TOOLS)
  add_test(NAME web_browser
           COMMAND ${SHELVING_EQ_NODE} ${web_tests}/browser.mjs
                   --site ${SHELVING_EQ_WEB_SITE}
                   --tool $<TARGET_FILE:shelving-eq>
                   --node-modules ${SHELVING_EQ_NODE_MODULES}
                   --chromium ${SHELVING_EQ_CHROMIUM}
                   --artifacts ${PROJECT_BINARY_DIR}/web-artifacts)
  list(APPEND web_labels web_browser)
else()
  message(STATUS "The browser test needs SHELVING_EQ_NODE_MODULES and the tool")
endif()
# The .deb made of this tree carries the site as built.
add_test(NAME web_deb COMMAND bash ${web_tests}/deb_test.sh ${PROJECT_BINARY_DIR}/CPackConfig.cmake
                              ${CMAKE_CURRENT_BINARY_DIR}/web-deb ${SHELVING_EQ_WEB_SITE})
set_tests_properties(web_deb PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK shelving_eq_install)
list(APPEND web_labels web_deb)
set_tests_properties(${web_labels} PROPERTIES LABELS web)
