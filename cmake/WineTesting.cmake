# Cross-built Windows programs run under wine, headless, in a prefix of this build tree's own.
# The wrapper boots the prefix once, under a lock, so tests started in parallel do not race to
# create it; running it without arguments only boots the prefix.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(SHELVING_EQ_WINE wine REQUIRED)
  set(SHELVING_EQ_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
endif()
