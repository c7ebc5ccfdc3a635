# 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu), against the target's
# libraries installed through multiarch (libsndfile1-dev:arm64 and so on), the tests run under
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SHELVING_EQ_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SHELVING_EQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SHELVING_EQ_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SHELVING_EQ_CROSS_TRIPLE})

# Multiarch puts the target's libraries under /usr/lib/aarch64-linux-gnu of this very root; the
# architecture-independent headers (LV2, LADSPA, CLI11) are shared with the native build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SHELVING_EQ_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No contraction into fused multiply-adds anywhere: GCC contracts a * b + c into fmadd by default,
# in ISO C++ too, and the module's flags say so only for the module and the programs that check it.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

# The target's programs run under the user-mode emulator; multiarch installed the target's loader
# (/lib/ld-linux-aarch64.so.1) and libraries where it looks for them.
find_program(SHELVING_EQ_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(SHELVING_EQ_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELVING_EQ_QEMU})
endif()
