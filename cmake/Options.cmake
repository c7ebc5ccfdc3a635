# Every option of the build, in one place. A plain configure builds the module, the stand-in host,
# the tool and the tests, with warnings shown but not fatal.
option(SHELVING_EQ_TESTS "Build the tests" ON)
option(SHELVING_EQ_TOOLS "Build the command-line tool (Linux)" ON)
option(SHELVING_EQ_BENCH "Build the benchmarks" OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(plugins_default ON)
else()
  set(plugins_default OFF)
endif()
option(SHELVING_EQ_PLUGINS "Build the LV2 and LADSPA plug-ins (Linux)" ${plugins_default})
# The web page and its AudioWorklet, built for wasm32 with Debian's clang (scripts/deps/web.txt)
# and shipped in the .deb.
option(SHELVING_EQ_WEB "Build the web page and its AudioWorklet (wasm32, Linux)" OFF)
option(SHELVING_EQ_PLAIN_KERNEL "Process every span with the plain kernel, not the packed ones" OFF)
# For developers and the test command: a warning anywhere stops the build.
option(SHELVING_EQ_WERROR "Treat warnings as errors" OFF)
# Instrumented builds: the address and undefined-behaviour sanitizers over everything, the thread
# sanitizer over everything (the two cannot share a process), and the coverage that libFuzzer
# steers by.
option(SHELVING_EQ_SANITIZE "Build with the address and undefined-behaviour sanitizers" OFF)
option(SHELVING_EQ_TSAN "Build with the thread sanitizer" OFF)
if(SHELVING_EQ_SANITIZE AND SHELVING_EQ_TSAN)
  message(FATAL_ERROR "SHELVING_EQ_SANITIZE and SHELVING_EQ_TSAN cannot be combined")
endif()
option(SHELVING_EQ_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
# The size of the test cases whose cost is walking gigabytes through the tool (tests/support/
# test_size.h): full natively; reduced where an emulator or a sanitizer walks every byte
# (scripts/arm64.sh, scripts/sanitize.sh), while the native suite keeps the full size.
set(SHELVING_EQ_TEST_SIZE full CACHE STRING "Size of the tests that walk big inputs: full or reduced")
set_property(CACHE SHELVING_EQ_TEST_SIZE PROPERTY STRINGS full reduced)
if(NOT SHELVING_EQ_TEST_SIZE MATCHES "^(full|reduced)$")
  message(FATAL_ERROR "SHELVING_EQ_TEST_SIZE is full or reduced, not ${SHELVING_EQ_TEST_SIZE}")
endif()
# The Python package (python/): on where Debian's pybind11 is found, for the build machine's own
# python3 (not in cross or instrumented builds, whose objects the interpreter cannot load as they
# are). Debian's /usr/bin/python3 unless Python_EXECUTABLE names another.
set(python_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND NOT SHELVING_EQ_SANITIZE
   AND NOT SHELVING_EQ_TSAN AND NOT SHELVING_EQ_FUZZ)
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The python3 the package is built for")
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
  if(pybind11_FOUND)
    set(python_default ON)
  endif()
endif()
option(SHELVING_EQ_PYTHON "Build the Python package shelving_eq (needs pybind11)" ${python_default})
# A shell loop starts the tool once per file: binding the shared C++ runtime's symbols costs each
# start about a millisecond, more than the tool spends filtering a one-second file. So the tool and
# what it loads carry their own copy, hidden, on 64-bit Linux. Off under the sanitizers, whose
# runtimes expect the shared one.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT SHELVING_EQ_SANITIZE
   AND NOT SHELVING_EQ_TSAN AND NOT SHELVING_EQ_FUZZ)
  set(static_runtime_default ON)
else()
  set(static_runtime_default OFF)
endif()
option(SHELVING_EQ_STATIC_CXX_RUNTIME "Link the C++ runtime into the tool and the stand-in host"
       ${static_runtime_default})
# The host library's DLL, as the module imports it (without ".dll"): every Windows build, 64-bit too,
# names the one the host ships unless a host of another name is the target. The stand-in is built
# under the same name.
set(SHELVING_EQ_HOST_DLL_NAME zax32 CACHE STRING "Name of the host library's DLL on Windows")
# Cross builds find no prebuilt GoogleTest for the target and build it from Debian's sources.
set(SHELVING_EQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")

# The C++ runtime linked into target, its symbols kept inside it (SHELVING_EQ_STATIC_CXX_RUNTIME).
function(shelving_eq_static_cxx_runtime target)
  if(NOT SHELVING_EQ_STATIC_CXX_RUNTIME)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()
