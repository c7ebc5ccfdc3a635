#!/usr/bin/env bash
# Builds the Python package shelving_eq with the tool and the LV2 plug-in it is compared with, and
# runs its tests with Debian's pytest.
#   scripts/python.sh [PYTEST ARGS...]
#   SHELVING_EQ_PYTHON_BUILD  the build folder (default build/native, the native suite's; it is
#                             configured as that suite configures it when it has no cache yet)
#   SHELVING_EQ_JOBS          parallel build jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SHELVING_EQ_JOBS:-$(nproc)}
build=${SHELVING_EQ_PYTHON_BUILD:-build/native}

scripts/install-deps.sh native tool plugins python

echo "== Python package and its tests ($build)"
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHELVING_EQ_WERROR=ON
fi
cmake "$build" -DSHELVING_EQ_PYTHON=ON >/dev/null
cmake --build "$build" -j "$jobs" --target _shelving_eq shelving-eq shelving_eq_lv2

# Everything the run writes stays in the build folder: pytest's folders, no cache, no bytecode.
work=$(realpath "$build")/python-tests
rm -rf "$work"
mkdir -p "$work"
export PYTHONPATH=$(realpath "$build")/python PYTHONDONTWRITEBYTECODE=1
export SHELVING_EQ_TOOL=$(realpath "$build")/tools/shelving-eq/shelving-eq
export SHELVING_EQ_LV2_DIR=$(realpath "$build")/plugins/lv2
/usr/bin/python3 -m pytest -p no:cacheprovider -q --basetemp="$work/tmp" tests/python "$@"
