# Compile flags: one warning set for every room, and the module's floating-point rules.

# The same warnings for the module, the stand-in host, the tool, the tests, the bench and the
# fuzz targets.
set(SHELVING_EQ_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion also turns on -Wsign-conversion, which GCC's does not: hold both
  # compilers to the same set.
  list(APPEND SHELVING_EQ_WARNINGS -Wno-sign-conversion)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 sees an overlapping copy inside libstdc++'s `"text" + std::string&&` that
  # cannot happen, a known false positive of that release: noise in every Release build, and an
  # error in ours. A real overlap is the sanitized suite's to find.
  list(APPEND SHELVING_EQ_WARNINGS -Wno-restrict)
endif()
if(SHELVING_EQ_WERROR)
  list(APPEND SHELVING_EQ_WARNINGS -Werror)
endif()

# The per-word arithmetic and the design must give the same bits on every build: no contraction
# into FMA, no x87, no fast-math. 64-bit ARM has neither x87 nor SSE: its scalar unit computes
# IEEE binary32 and binary64 as SSE2 does.
set(SHELVING_EQ_FLOAT_FLAGS -ffp-contract=off)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86|i[3-6]86|x86_64|AMD64|amd64)$")
  list(APPEND SHELVING_EQ_FLOAT_FLAGS -msse2 -mfpmath=sse)
endif()

set(SHELVING_EQ_MODULE_FLAGS
    ${SHELVING_EQ_WARNINGS}
    ${SHELVING_EQ_FLOAT_FLAGS}
    -fno-fast-math
    -fno-exceptions
    -fno-rtti)
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A GNU unique symbol would pin the object in memory and keep detach from running at unload
  # (clang makes none and does not take the flag).
  list(APPEND SHELVING_EQ_MODULE_FLAGS -fno-gnu-unique)
endif()

# Everything else we write: the stand-in host, the tool, the tests, the bench, the fuzz targets.
set(SHELVING_EQ_CODE_FLAGS ${SHELVING_EQ_WARNINGS})

# A program that loads the built module through the stand-in host (SHELVING_EQ_MODULE: its path,
# or on Windows its file name, as LoadLibrary finds it beside the program) and checks it against
# the tests' reference filter, which must round exactly as the module does.
function(shelving_eq_loads_module target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${SHELVING_EQ_CODE_FLAGS} ${SHELVING_EQ_FLOAT_FLAGS})
  target_compile_definitions(${target} PRIVATE
    SHELVING_EQ_MODULE="$<IF:$<BOOL:${WIN32}>,$<TARGET_FILE_NAME:shelving_eq>,$<TARGET_FILE:shelving_eq>>")
  add_dependencies(${target} shelving_eq)
endfunction()
