# 32-bit Windows with Debian's mingw-w64 cross compiler (g++-mingw-w64-i686-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(SHELVING_EQ_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${SHELVING_EQ_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${SHELVING_EQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Scalar math on SSE2, never x87, and no contraction into fused operations, for every target.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")

# The compiler's runtime (libgcc, libstdc++, winpthread) goes into each binary, so that a DLL or
# test needs nothing beyond the host library and Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

