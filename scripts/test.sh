#!/usr/bin/env bash
# Builds and runs every test suite. Installs what it needs on a fresh Debian machine.
#   scripts/test.sh          the whole sequence (what CI runs)
#   scripts/test.sh --quick  the native build and its tests but the slow cases: the developer's
#                            loop (and the fresh machine's, whose subject is the packages)
#   SHELVING_EQ_JOBS         parallel build jobs (default: the processor count; tests take twice
#                            as many)
#   SHELVING_EQ_FRESH_MACHINE=0  leaves out the README's two commands on a new Debian
#                            (scripts/fresh-machine.sh), which also skips itself when the package
#                            mirror does not answer
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh
quick=false
case ${1:-} in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

scripts/install-deps.sh native tool bench deb plugins

if $quick; then
  echo "== native build and tests, but the slow cases"
  # The slow cases walk big inputs through code the other cases reach too: the whole command's.
  suite build/native -DSHELVING_EQ_BENCH=ON -- -LE slow
  exit 0
fi

# Two steps run beside the others, each in its own process group with its log in build/: the
# fresh machine, which waits on downloads for much of its time, and memcheck, one process at a
# time. Their packages are installed first, since apt takes one install at a time. The command
# waits for both at its end and shows what they said; an early exit stops them.
beside=()
start_beside() {  # NAME LOG COMMAND...
  local name=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  setsid "$@" >"$log" 2>&1 &
  beside+=("$name|$!|$log")
  echo "== $name: started beside the other steps (log: $log)"
}
stop_beside() {
  local entry name pid log
  for entry in "${beside[@]}"; do
    IFS='|' read -r name pid log <<<"$entry"
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM -- "-$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_beside EXIT

mkdir -p build
if [[ ${SHELVING_EQ_FRESH_MACHINE:-1} == 0 ]]; then
  echo "== fresh machine: skipped (SHELVING_EQ_FRESH_MACHINE=0)"
elif ! probe=$(scripts/fresh-machine.sh --probe 2>&1); then
  echo "== fresh machine: skipped (${probe##*: })"
else
  scripts/install-deps.sh fresh
  start_beside "the README's two commands on a fresh machine" build/fresh-machine.log \
    scripts/fresh-machine.sh
fi

echo "== native build and tests"
suite build/native -DSHELVING_EQ_BENCH=ON
scripts/python.sh  # the Python package on build/native
scripts/install-deps.sh valgrind
start_beside memcheck build/memcheck.log scripts/valgrind-demo.sh build/native
scripts/web.sh  # the wasm32 build, the page and the worklet in headless chromium (build/web)

# The plain kernel changes what each span computes on, not the tool's I/O, the design or the hosts:
# the slow cases, which walk those, are the native suite's (label slow). Built with clang, as the
# native suite is with GCC: both in Release with warnings as errors, so a packager's plain
# Release build with either compiler builds too.
scripts/install-deps.sh fuzz  # clang
echo "== plain-kernel build and tests (clang)"
CXX=clang++-14 suite build/plain -DSHELVING_EQ_PLAIN_KERNEL=ON -- -LE slow

scripts/windows.sh i686    # build/windows
scripts/windows.sh x86_64  # build/windows64

echo "== 64-bit ARM Linux build and tests under qemu-user, and the arm64 .deb"
scripts/arm64.sh

echo "== sanitized build and tests (ASan + UBSan, guard pages)"
scripts/sanitize.sh
scripts/tsan.sh

echo "== fuzz targets"
scripts/fuzz.sh

failed=()
for entry in "${beside[@]}"; do
  IFS='|' read -r name pid log <<<"$entry"
  status=0
  wait "$pid" || status=$?
  echo "== $name ($log)"
  cat "$log"
  ((status == 0)) || failed+=("$name (exit $status)")
done
beside=()
if ((${#failed[@]})); then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
