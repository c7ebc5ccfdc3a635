#!/usr/bin/env bash
# Builds and runs every test suite. Installs what it needs on a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh native tool bench deb plugins

echo "== native build and tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHELVING_EQ_BENCH=ON
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

scripts/install-deps.sh windows

echo "== 32-bit Windows build and tests under wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
cmake --build build/windows -j "$jobs"
build/windows/wine-run.sh  # boots the build's wine prefix once, before the tests run in parallel
ctest --test-dir build/windows --output-on-failure -j "$jobs"
echo "== Windows download: $(ls build/windows/package/*.zip)"

echo "== sanitized build and tests (ASan + UBSan, guard pages)"
scripts/sanitize.sh

echo "== fuzz targets"
scripts/fuzz.sh

echo "== memcheck"
scripts/valgrind-demo.sh build/native
