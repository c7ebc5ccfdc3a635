#!/usr/bin/env bash
# Cross-builds the module, the stand-in host and the tests for one Windows target, runs the suite
# under wine in the build's own prefix, and names the integrator's download.
#   scripts/windows.sh i686     32-bit Windows, in build/windows
#   scripts/windows.sh x86_64   64-bit Windows, in build/windows64
#   scripts/windows.sh TARGET DIR [-DOPTION=VALUE ...]   another build directory, further options
#   SHELVING_EQ_JOBS            parallel build and test jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh

case ${1:-} in
  i686) packages=windows dir=build/windows label=32-bit ;;
  x86_64) packages=windows64 dir=build/windows64 label=64-bit ;;
  *) echo "usage: scripts/windows.sh i686|x86_64 [build directory [cmake option...]]" >&2; exit 2 ;;
esac
target=$1
dir=${2:-$dir}
shift $(($# < 2 ? $# : 2))

scripts/install-deps.sh "$packages"

echo "== $label Windows build and tests under wine ($dir)"
# Boots the build's wine prefix once, before the tests run in parallel.
suite_before_tests() { "$1/wine-run.sh"; }
suite "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$target-w64-mingw32.cmake" "$@"
echo "== $label Windows download: $(ls "$dir"/package/*.zip)"
