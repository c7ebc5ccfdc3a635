#!/usr/bin/env bash
# Builds and runs every test suite. Installs what it needs on a fresh Debian machine.
#   scripts/test.sh          the whole sequence (what CI runs)
#   scripts/test.sh --quick  the native build and its tests only: the developer's loop
#   SHELVING_EQ_JOBS         parallel build and test jobs (default: the processor count)
#   SHELVING_EQ_FRESH_MACHINE=0  leaves out the last step: the README's two commands on a new
#                            Debian (scripts/fresh-machine.sh), which also skips itself when the
#                            package mirror does not answer
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh
quick=false
case ${1:-} in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

scripts/install-deps.sh native tool bench deb plugins

echo "== native build and tests"
suite build/native -DSHELVING_EQ_BENCH=ON
if $quick; then exit 0; fi
scripts/python.sh  # the Python package on build/native
scripts/web.sh  # the wasm32 build, the page and the worklet in headless chromium (build/web)

# The plain kernel changes what each span computes on, not the tool's I/O, the design or the hosts:
# the slow cases, which walk those, are the native suite's (label slow).
echo "== plain-kernel build and tests"
suite build/plain -DSHELVING_EQ_PLAIN_KERNEL=ON -- -LE slow

scripts/install-deps.sh fuzz  # clang

echo "== plain Release builds, configured as a packager would (GCC, clang): build only"
cmake -S . -B build/release-gcc -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release-gcc -j "$jobs"
CXX=clang++-14 cmake -S . -B build/release-clang -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release-clang -j "$jobs"

scripts/windows.sh i686    # build/windows
scripts/windows.sh x86_64  # build/windows64

echo "== 64-bit ARM Linux build and tests under qemu-user, and the arm64 .deb"
scripts/arm64.sh

echo "== sanitized build and tests (ASan + UBSan, guard pages)"
scripts/sanitize.sh
scripts/tsan.sh

echo "== fuzz targets"
scripts/fuzz.sh

echo "== memcheck"
scripts/valgrind-demo.sh build/native

echo "== the README's two commands on a fresh machine"
if [[ ${SHELVING_EQ_FRESH_MACHINE:-1} == 0 ]]; then
  echo "fresh machine: skipped (SHELVING_EQ_FRESH_MACHINE=0)"
elif ! probe=$(scripts/fresh-machine.sh --probe 2>&1); then
  echo "fresh machine: skipped (${probe##*: })"
else
  scripts/fresh-machine.sh
fi
