#!/usr/bin/env bash
# Installs what the tool needs, builds it and runs `shelving-eq demo` (extra arguments go to the
# demo: a folder to write into). Run it from where the demo folder should appear.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" native tool
cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/native" -j "${SHELVING_EQ_JOBS:-6}" --target shelving-eq
"$root/build/native/tools/shelving-eq/shelving-eq" demo "$@"
