# 64-bit Windows with Debian's mingw-w64 cross compiler (g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(SHELVING_EQ_MINGW_TRIPLE x86_64-w64-mingw32)
# Scalar math is SSE2 on x86-64 already; still no contraction into fused operations.
set(SHELVING_EQ_MINGW_FLOAT_FLAGS "-ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
