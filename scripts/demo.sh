#!/usr/bin/env bash
# Installs what the tool needs, builds it and runs `shelving-eq demo` (extra arguments go to the
# demo: a folder to write into). Run it from where the demo folder should appear.
# The build is the tool alone, in a folder of its own (SHELVING_EQ_DEMO_BUILD, build/demo): the
# plug-ins, tests, benchmarks and fuzz targets are off, as their packages are not installed here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SHELVING_EQ_DEMO_BUILD:-$root/build/demo}
source "$root/scripts/suite.sh"  # the jobs default

"$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHELVING_EQ_TOOLS=ON \
  -DSHELVING_EQ_PLUGINS=OFF -DSHELVING_EQ_TESTS=OFF -DSHELVING_EQ_BENCH=OFF -DSHELVING_EQ_FUZZ=OFF \
  >/dev/null
cmake --build "$build" -j "$jobs" --target shelving-eq
"$build/tools/shelving-eq/shelving-eq" demo "$@"
