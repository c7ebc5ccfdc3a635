#!/usr/bin/env bash
# Builds the module, the stand-in host and the tests with the address and undefined-behaviour
# sanitizers and runs the whole suite with every host block against guard pages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh

scripts/install-deps.sh native tool plugins

# The tests run with every host block against guard pages (the build before them does not).
suite_before_tests() {
  export ZAX_ALLOC_GUARD=1
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitize-lsan.supp:print_suppressions=0
}
# Unoptimised, so that any result that depends on the optimiser shows against the native run. The
# cases that walk gigabytes take their reduced size (tests/support/test_size.h): the sanitizer's
# cost there is the bytes, not what they reach.
SUITE_BUILD_TYPE=Debug suite build/sanitize -DSHELVING_EQ_SANITIZE=ON -DSHELVING_EQ_TEST_SIZE=reduced
