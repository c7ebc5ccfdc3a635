# Compile flags of the module's own code. The per-word arithmetic and the design must give the
# same bits on every build: no contraction into FMA, no x87, no fast-math.
set(SHELVING_EQ_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)

set(SHELVING_EQ_MODULE_FLAGS
    ${SHELVING_EQ_WARNINGS}
    -ffp-contract=off
    -fno-fast-math
    -fno-exceptions
    -fno-rtti
    -msse2
    -mfpmath=sse)

if(NOT WIN32)
  # A GNU unique symbol would pin the object in memory and keep detach from running at unload.
  list(APPEND SHELVING_EQ_MODULE_FLAGS -fno-gnu-unique)
endif()

# Warnings as errors for everything else we write (stand-in host, tools, tests).
set(SHELVING_EQ_CODE_FLAGS -Wall -Wextra -Werror)
