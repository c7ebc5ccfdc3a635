#!/usr/bin/env bash
# Builds and runs every test suite. Installs what it needs on a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh native tool

echo "== native build and tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== sanitized build and tests (ASan + UBSan, guard pages)"
scripts/sanitize.sh

echo "== fuzz targets"
scripts/fuzz.sh

echo "== memcheck"
scripts/valgrind-demo.sh build/native
