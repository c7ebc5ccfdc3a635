#!/usr/bin/env bash
# Builds the module and the stand-in host, then loads the module and lists what it registers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)" >/dev/null
build/native/tools/zax-list
