# WebAssembly (wasm32) with Debian's clang 14, lld 14 and wasi-libc (packages clang-14, lld-14,
# wasi-libc, libc++-14-dev-wasm32, libc++abi-14-dev-wasm32, libclang-rt-14-dev-wasm32). Builds
# the web folder only (web/): the filter's design and plain kernel for the AudioWorklet and the
# page, and the checksum program that node runs.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_SYSTEM_VERSION 1)

set(SHELVING_EQ_WASM_TRIPLE wasm32-wasi)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${SHELVING_EQ_WASM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${SHELVING_EQ_WASM_TRIPLE})
# wasi-libc and the wasm32 libc++ install under /usr with the triple in their paths.
set(CMAKE_SYSROOT /usr)
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_CXX_COMPILER_WORKS ON)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# clang's driver looks for wasm-ld; Debian names it wasm-ld-14.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/wasm-ld-14")

# WebAssembly's floats are IEEE binary32 and binary64 with no fused operations of their own; no
# contraction either, as on the other targets.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# CMake has no platform file for WASI: ours is in cmake/wasm/Platform/.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../wasm)
