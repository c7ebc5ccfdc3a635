#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs the installed tool: it must find the installed
# module and stand-in host library by itself, without the build tree.
set -euo pipefail
# A cross build's tool runs under the emulator (SHELVING_EQ_EMULATOR, word-split on purpose).
read -ra emulator <<<"${SHELVING_EQ_EMULATOR:-}"
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
tool="$prefix/bin/shelving-eq"
[[ -x $tool ]] || { echo "no $tool"; exit 1; }
module=$(find "$prefix" -name shelving_eq.so -path '*/shelving-eq/*')
[[ -n $module ]] || { echo "module not installed under lib*/shelving-eq/"; exit 1; }
[[ -n $(find "$prefix" -name libzax32.so) ]] || { echo "libzax32.so not installed"; exit 1; }
[[ -f $prefix/include/shelving-eq/standin_host/zax_host.h ]] || { echo "host header missing"; exit 1; }

runpath=$(readelf -d "$tool" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[[ $runpath == '$ORIGIN/'* ]] || { echo "tool RUNPATH is '$runpath', not relative"; exit 1; }

info=$(env -u SHELVING_EQ_MODULE "${emulator[@]}" "$tool" info)
loaded=$(sed -n 's/^Module: *//p' <<<"$info")
[[ $(realpath "$loaded") == $(realpath "$module") ]] ||
  { echo "installed tool loaded '$loaded', not '$module'"; exit 1; }
grep -q 'Interface "Pipeline filter sample services" (13 entries)' <<<"$info"

env -u SHELVING_EQ_MODULE "${emulator[@]}" "$tool" demo "$prefix/demo" >/dev/null
[[ -s $prefix/demo/output.wav ]]
# With its module gone, an installed tool fails: it never falls back on the build tree's module.
rm "$module"
set +e
missing=$(env -u SHELVING_EQ_MODULE "${emulator[@]}" "$tool" info 2>&1)
status=$?
set -e
[[ $status == 1 ]] || { echo "without its module the installed tool exits $status: $missing"; exit 1; }
grep -q "no module at $module" <<<"$missing" || { echo "unexpected message: $missing"; exit 1; }
! grep -q "$build" <<<"$missing" || { echo "the installed tool looked in the build tree"; exit 1; }
echo "installed tool runs from $prefix with $loaded, and only with it"
