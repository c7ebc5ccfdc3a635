# 32-bit Windows with Debian's mingw-w64 cross compiler (g++-mingw-w64-i686-posix).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(SHELVING_EQ_MINGW_TRIPLE i686-w64-mingw32)
# Scalar math on SSE2, never x87, and no contraction into fused operations, for every target.
set(SHELVING_EQ_MINGW_FLOAT_FLAGS "-msse2 -mfpmath=sse -ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
