# Cross-built Windows programs run under wine, headless, in a prefix of this build tree's own.
# The wrapper boots the prefix once, under a lock, so tests started in parallel do not race to
# create it; running it without arguments only boots the prefix.
# A 64-bit build runs under Debian's 64-bit loader, which sits outside the PATH, in a 64-bit prefix.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    find_program(SHELVING_EQ_WINE wine64 PATHS /usr/lib/wine REQUIRED)
    set(SHELVING_EQ_WINEARCH win64)
  else()
    find_program(SHELVING_EQ_WINE wine REQUIRED)
    set(SHELVING_EQ_WINEARCH win32)
  endif()
  set(SHELVING_EQ_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
endif()
