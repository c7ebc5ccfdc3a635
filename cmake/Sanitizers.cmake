# Instrumented builds (options in Options.cmake). Each applies to the module, the stand-in host and
# the tests alike, so that a fault shows wherever it happens.

# Whether the module's link may insist that every symbol resolves. With clang the sanitizer and
# coverage runtimes live in the executable only, so the module leaves those symbols open.
set(SHELVING_EQ_LINK_DEFS ON)

if(SHELVING_EQ_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "SHELVING_EQ_FUZZ needs clang (libFuzzer)")
endif()

# One sanitizer set over everything; with clang its runtime lives in the executable only.
macro(shelving_eq_sanitize)
  set(SHELVING_EQ_SANITIZER_FLAGS ${ARGN} -fno-omit-frame-pointer)
  add_compile_options(${SHELVING_EQ_SANITIZER_FLAGS})
  add_link_options(${SHELVING_EQ_SANITIZER_FLAGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(SHELVING_EQ_LINK_DEFS OFF)
  endif()
endmacro()

if(SHELVING_EQ_SANITIZE)
  shelving_eq_sanitize(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(SHELVING_EQ_TSAN)
  shelving_eq_sanitize(-fsanitize=thread)
endif()

if(SHELVING_EQ_FUZZ)
  # Edge coverage only: the per-word loops would spend most of their time in comparison hooks.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp)
  set(SHELVING_EQ_LINK_DEFS OFF)
endif()
