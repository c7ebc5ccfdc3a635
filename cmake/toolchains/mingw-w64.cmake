# What both Windows cross builds share; the target's file sets SHELVING_EQ_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first, and the float flags of its processor.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHELVING_EQ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${SHELVING_EQ_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${SHELVING_EQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "${SHELVING_EQ_MINGW_FLOAT_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SHELVING_EQ_MINGW_FLOAT_FLAGS}")

# The compiler's runtime (libgcc, libstdc++, winpthread) goes into each binary, so that a DLL or
# test needs nothing beyond the host library and Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
