#!/usr/bin/env bash
# Builds the module, the stand-in host and the tests with the address and undefined-behaviour
# sanitizers and runs the whole suite with every host block against guard pages.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SHELVING_EQ_JOBS:-6}

scripts/install-deps.sh native tool plugins

# Unoptimised, so that any result that depends on the optimiser shows against the native run.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSHELVING_EQ_SANITIZE=ON \
  -DSHELVING_EQ_WERROR=ON
cmake --build build/sanitize -j "$jobs"
export ZAX_ALLOC_GUARD=1
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitize-lsan.supp:print_suppressions=0
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
