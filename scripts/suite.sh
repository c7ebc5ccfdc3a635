# shellcheck shell=bash
# Sourced by every script that builds and tests: the one jobs default and the one way a suite is
# configured, built and tested. Not a program of its own.
#   SHELVING_EQ_JOBS   parallel build jobs (default: the processor count); tests take twice as
#                      many, since many of them wait on pipes, pauses and the programs they start

export SHELVING_EQ_JOBS=${SHELVING_EQ_JOBS:-$(nproc)}
jobs=$SHELVING_EQ_JOBS
test_jobs=$((jobs * 2))

# suite DIR [CMAKE_OPTION...] [-- CTEST_OPTION...]
# Configures DIR from the source root (the current folder) with warnings as errors, builds it and
# runs its tests, then says how long the build and the tests took. The caller may set, for one call:
#   SUITE_BUILD_TYPE   CMAKE_BUILD_TYPE (default Release: the build a packager makes, so that a
#                      suite that builds with warnings as errors shows that one builds too)
#   SUITE_TARGETS      what to build (default everything)
#   SUITE_TESTS=none   build only: the suite's own runs follow (the fuzz targets)
# and may define suite_before_tests (called with DIR between the build and the tests) and the
# array suite_test_runner (a command the tests run under, e.g. setarch).
suite() {
  local dir=$1
  shift
  local configure=() ctest_args=()
  while (($#)) && [[ $1 != -- ]]; do
    configure+=("$1")
    shift
  done
  if (($#)); then
    shift
    ctest_args=("$@")
  fi
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${SUITE_BUILD_TYPE:-Release}" \
    -DSHELVING_EQ_WERROR=ON "${configure[@]}"
  local targets=()
  if [[ -n ${SUITE_TARGETS:-} ]]; then read -ra targets <<<"--target $SUITE_TARGETS"; fi
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  local built=$SECONDS
  if [[ ${SUITE_TESTS:-} == none ]]; then
    echo "== $dir: build $((built - start)) s"
    return 0
  fi
  if declare -F suite_before_tests >/dev/null; then suite_before_tests "$dir"; fi
  local runner=()
  # shellcheck disable=SC2154 # the caller's, when it has one
  if declare -p suite_test_runner >/dev/null 2>&1; then runner=("${suite_test_runner[@]}"); fi
  "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "${ctest_args[@]}"
  echo "== $dir: build $((built - start)) s, tests $((SECONDS - built)) s"
}
