#!/usr/bin/env bash
# Builds everything with the thread sanitizer and runs the tests that use several threads or
# processes at once: the stand-in host under threads, the tool's batches (worker processes) and
# streams (reader and writer threads), and plug-in instances on several threads.
#   scripts/tsan.sh [BUILD_DIR]   (default build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh
dir=${1:-build/tsan}

scripts/install-deps.sh native tool plugins tsan

tests='^(StandinThreads|Modes/StandinAllocThreads)\.'       # two module copies, allocator, queries
tests+='|^FeaturesTest\.Batches'                           # a batch and its worker processes
tests+='|^OutputTest\.OutIsSyncedBeforeItsRenameAndTheFolderAfter$'  # a batch's syncs and renames
tests+='|^StreamsTest\.'                                   # the stream's reader and writer threads
tests+='|^Lv2Library\.TwoInstancesOnTwoThreads'            # plug-in instances on two threads

# The first report fails the test; the tool's own reports fail the test that ran it, by its status.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# This runtime maps its shadow memory for at most 28 bits of address randomisation; a kernel that
# randomises more gets the tests run without it.
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  suite_test_runner=(setarch "$(uname -m)" -R)
fi
# Optimised, since the sanitizer slows every access and the races it looks for do not depend on
# the optimiser, and with its debug lines, so that a report names the lines of both sides of a
# race. Only the programs of those tests (and what they start) are built.
SUITE_BUILD_TYPE=RelWithDebInfo \
  SUITE_TARGETS="standin_thread_tests module_tests tool_tests plugin_wrapper_tests" \
  suite "$dir" -DSHELVING_EQ_TSAN=ON -- -R "$tests"
