#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, coverage on the module's code) and runs
# each for a bounded time from the seed corpus in fuzz/corpus/<target>/. New inputs go to
# build/fuzz/corpus/<target>/, crash inputs to build/fuzz/artifacts/: a crash fails the run; fix
# it and keep the input in fuzz/corpus/<target>/ as a regression case.
#   FUZZ_SECONDS  time per target (default 25); 0 runs the seed corpus only
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh
seconds=${FUZZ_SECONDS:-25}
targets=(fuzz_process fuzz_parameters fuzz_plugins fuzz_tool_input)
# libFuzzer reads a total time of 0 as no limit.
if ((seconds > 0)); then limit=(-max_total_time="$seconds"); else limit=(-runs=0); fi

# plugins: the LV2 and LADSPA headers, for the plug-ins that fuzz_plugins loads
scripts/install-deps.sh native fuzz tool plugins

# Built as a suite; its tests are the runs below.
CXX=clang++-14 SUITE_TARGETS="${targets[*]}" SUITE_TESTS=none suite build/fuzz \
  -DSHELVING_EQ_FUZZ=ON -DSHELVING_EQ_SANITIZE=ON -DSHELVING_EQ_TESTS=OFF -DSHELVING_EQ_TOOLS=OFF \
  -DSHELVING_EQ_PLUGINS=ON

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build/fuzz/artifacts
# The tool's target writes its files in a folder of its own under TMPDIR; one a crash ends stays
# here, inside the build tree, and goes with the next run.
export TMPDIR=$PWD/build/fuzz/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
# One target's run; its status is the fuzzer's.
fuzz_one() {
  local target=$1 work=build/fuzz/corpus/$1 log=build/fuzz/$1.log
  mkdir -p "$work"
  # A target's own leak suppressions, for the libraries under it (fuzz/<target>-lsan.supp).
  local supp=fuzz/${target#fuzz_}-lsan.supp
  if [[ -f $supp ]]; then export LSAN_OPTIONS=suppressions=$supp; else unset LSAN_OPTIONS; fi
  # libsndfile itself can be made to allocate gigabytes by a crafted header on a stream; the
  # tool's target runs in fork mode, which counts such inputs instead of stopping at the first.
  local extra=()
  if [[ $target == fuzz_tool_input ]] && ((seconds > 0)); then extra=(-fork=1 -ignore_ooms=1); fi
  build/fuzz/fuzz/"$target" "${limit[@]}" "${extra[@]}" -rss_limit_mb=2560 -timeout=30 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$target"- \
    "$work" fuzz/corpus/"$target" >"$log" 2>&1
}

# The targets side by side (each is one process, or one at a time in fork mode): the step takes
# one target's time, not the sum.
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed+=("${targets[$i]}")
done
for target in "${failed[@]}"; do
  tail -n 60 "build/fuzz/$target.log" >&2
  echo "fuzz: $target failed; the input is in build/fuzz/artifacts/" >&2
done
((${#failed[@]} == 0)) || exit 1
total=0
for target in "${targets[@]}"; do
  log=build/fuzz/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # fork mode reports "#N: ..." lines instead
  [[ -n $runs ]] || runs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, $cov"
  total=$((total + ${runs:-0}))
done
echo "fuzz: $total executions in all, no crash"
