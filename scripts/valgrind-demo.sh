#!/usr/bin/env bash
# memcheck over the command-line tool's demo and over the native test programs.
#   scripts/valgrind-demo.sh [build dir]   (default build/native, built by scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}

scripts/install-deps.sh valgrind

memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible
  --suppressions="$PWD/scripts/valgrind-demo.supp")

tool=$(find "$build/tools" -type f -name shelving-eq -perm -u+x 2>/dev/null | head -n 1)
if [[ -n $tool ]]; then
  demo=$(mktemp -d)
  trap 'rm -rf "$demo"' EXIT
  echo "memcheck: $tool demo"
  "${memcheck[@]}" "$tool" demo "$demo"
elif [[ -d tools/shelving-eq ]]; then
  echo "memcheck: tools/shelving-eq is in the tree but no shelving-eq was built in $build" >&2
  exit 1
else
  echo "memcheck: no command-line tool in this tree; its demo is skipped"
fi

# valgrind runs x87 code at one precision and reads back its own control word, so the test that
# sets the host's x87 precision cannot pass under it.
echo "memcheck: $build/tests/module_tests"
"${memcheck[@]}" "$build"/tests/module_tests --gtest_brief=1 \
  --gtest_filter=-FpuEnvironmentTest.DesignIgnoresTheHostsX87Precision
echo "memcheck: $build/tests/reliability_tests"
"${memcheck[@]}" "$build"/tests/reliability_tests --gtest_brief=1
echo "memcheck: $build/tests/stress/stress"
ZAX_ALLOC_GUARD=1 "${memcheck[@]}" "$build"/tests/stress/stress --seed 1 --calls 200
# The plug-ins, in-process (a build without them has no such program).
if [[ -x $build/tests/plugins/plugin_wrapper_tests ]]; then
  echo "memcheck: $build/tests/plugins/plugin_wrapper_tests"
  "${memcheck[@]}" "$build"/tests/plugins/plugin_wrapper_tests --gtest_brief=1
fi
