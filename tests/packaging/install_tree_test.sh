#!/usr/bin/env bash
# Installs the build into a prefix of its own and checks the tree: the stand-in host library only
# in the private directory, relative RPATHs that lead there, headers that compile as installed,
# and the installed tool running the installed module.
#   install_tree_test.sh BUILD WORK BINDIR PRIVATE_LIBDIR INCLUDEDIR DOCDIR CXX [MAN_PAGE]
set -euo pipefail
# A cross build's programs run under the emulator (SHELVING_EQ_EMULATOR, word-split on purpose),
# and its loader lists what they load.
read -ra emulator <<<"${SHELVING_EQ_EMULATOR:-}"
build=$1 work=$2 bindir=$3 private=$4 includedir=$5 docdir=$6 cxx=$7 man_page=${8:-}
mkdir -p "$work"
prefix=$(mktemp -d "$work/prefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
tool=$prefix/$bindir/shelving-eq
module=$prefix/$private/shelving_eq.so
host=$prefix/$private/libzax32.so
for file in "$tool" "$module" "$host" ${man_page:+"$prefix/$man_page"} \
            "$prefix/$docdir/copyright" "$prefix/$docdir/changelog.Debian.gz"; do
  [[ -f $file ]] || fail "${file#"$prefix"/} not installed"
done
# Beside the private directory only the plug-ins, where their hosts look for them, and the Python
# package's extension in its package folder.
stray=$(find "$prefix" -name '*.so*' ! -path "$prefix/$private/*" ! -path "$prefix/*/ladspa/*" \
  ! -path "$prefix/*/lv2/shelving-eq.lv2/*" ! -path "$prefix/*/dist-packages/shelving_eq/*")
[[ -z $stray ]] || fail "shared objects outside $private and the plug-in folders: ${stray//"$prefix"\//}"

if ((${#emulator[@]})); then
  loader=$(readelf -l "$tool" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  list_needed=("${emulator[@]}" "$loader" --list)
else
  list_needed=(ldd)
fi
runpath() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p'; }
[[ $(runpath "$tool") == "\$ORIGIN/$(realpath -m --relative-to="/$bindir" "/$private")" ]] ||
  fail "tool RUNPATH '$(runpath "$tool")' does not lead to $private"
[[ $(runpath "$module") == '$ORIGIN' ]] || fail "module RUNPATH '$(runpath "$module")', not \$ORIGIN"
for binary in "$tool" "$module"; do
  resolved=$(env -u LD_LIBRARY_PATH "${list_needed[@]}" "$binary" | sed -n 's/^\s*libzax32\.so => \(\S*\).*/\1/p')
  [[ $(realpath "$resolved") == $(realpath "$host") ]] ||
    fail "${binary#"$prefix"/} finds libzax32.so at '$resolved', not in $private"
done

# Each header alone, against the installed ones only: a header that moved without the install
# list following it fails here.
while read -r header; do
  echo "#include \"${header#"$prefix/$includedir/"}\"" |
    "$cxx" -std=c++20 -fsyntax-only -I"$prefix/$includedir" -x c++ - ||
    fail "installed ${header#"$prefix"/} does not compile on its own"
done < <(find "$prefix/$includedir" -name '*.h')
[[ -f $prefix/$includedir/standin_host/zax_host.h ]] || fail "host header not installed"

info=$(env -u SHELVING_EQ_MODULE -u LD_LIBRARY_PATH "${emulator[@]}" "$tool" info) || fail "installed info failed"
loaded=$(sed -n 's/^Module: *//p' <<<"$info")
[[ $(realpath "$loaded") == $(realpath "$module") ]] ||
  fail "installed tool loaded '$loaded', not the installed module"
grep -q '^Provider: ShelvingEQ Filter' <<<"$info" || fail "no provider in: $info"
echo "installed tree in $prefix: tool, module and stand-in host as expected"
